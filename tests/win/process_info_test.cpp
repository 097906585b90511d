// Tests of src/platform/process_info.cpp: the updater's own path, read up to the system's
// limit, and its folder.
#include "platform/process_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/paths.h"

namespace {

TEST(OwnExecutablePath, IsReadUpToTheSystemsLimit) {
  // A reader that knows a path of `length` units and behaves as GetModuleFileNameW does:
  // too small a buffer gets it truncated and its size back.
  struct Case {
    size_t length;
    bool read;
  };
  const Case cases[] = {
      {1, true},      {259, true},   {260, true},   {16639, true},
      {16640, true},  {20000, true}, {32767, true},  // the longest path, NUL in the last unit
      {32768, false},                                // no room for the NUL at the limit
      {70000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::wstring path(c.length, L'a');
    for (size_t i = 0; i < path.size(); i += 7) path[i] = L'\\';
    std::vector<unsigned long> sizes;
    const std::wstring got = ReadGrowingPath([&](wchar_t* buffer, unsigned long size) {
      sizes.push_back(size);
      const size_t copied = std::min<size_t>(path.size(), size);
      std::copy_n(path.data(), copied, buffer);
      return static_cast<unsigned long>(copied);
    });
    EXPECT_TRUE(got == (c.read ? path : std::wstring())) << "got " << got.size() << " units";
    ASSERT_FALSE(sizes.empty());
    EXPECT_LE(sizes.back(), 32768u) << "asked beyond the system's limit";
    if (!c.read) {
      EXPECT_EQ(sizes.back(), 32768u) << "gave up before the system's limit";
    }
  }
  EXPECT_EQ(ReadGrowingPath([](wchar_t*, unsigned long) { return 0ul; }), L"");
}

TEST(OwnExecutablePath, NamesThisProgramAndItsFolder) {
  const std::wstring path = OwnExecutablePath();
  EXPECT_EQ(UpperCaseAsciiLetters(FileNamePart(path)), L"WIN_TESTS.EXE");
  EXPECT_EQ(DiretorioAplicacao(), DirectoryOfPath(path));
}

}  // namespace
