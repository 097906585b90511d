// Tests of src/update/win/installed_bytes.cpp: the installed executable read through a handle
// for its digest and patch.
#include "update/win/installed_bytes.h"

#include <gtest/gtest.h>

#include "win_test_support.h"

namespace {

// The limit each case passes is an upper bound on the file's size, and the expected state says
// what the read came to.
TEST(ReadInstalledFile, ReadsAPlainFileWholeAndNothingElse) {
  TempFolder folder;
  const std::string bytes = "MZ" + std::string(70000, 'v');
  ASSERT_TRUE(WriteWholeFile(folder / L"corvexa_vesk.exe", bytes));
  ASSERT_TRUE(::CreateDirectoryW((folder / L"folder.exe").c_str(), nullptr));
  struct Case {
    const wchar_t* name;
    uint64_t most;
    InstalledState state;
  };
  // The limit is inclusive: the 70002-byte file reads whole under a limit of 70002 and is TooLarge
  // under 70001. A missing name is Absent, and the directory is Unreadable.
  const Case cases[] = {
      {L"corvexa_vesk.exe", bytes.size(), InstalledState::Read},
      {L"corvexa_vesk.exe", bytes.size() - 1, InstalledState::TooLarge},
      {L"absent.exe", 1 << 20, InstalledState::Absent},
      {L"folder.exe", 1 << 20, InstalledState::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)) + " " + std::to_string(c.most));
    const InstalledFile file = ReadInstalledFile(folder / c.name, c.most);
    EXPECT_EQ(file.state, c.state);
    // Only a Read result carries bytes; every other state comes back with an empty string.
    EXPECT_TRUE(file.bytes == (c.state == InstalledState::Read ? bytes : std::string()));
  }
}

}  // namespace
