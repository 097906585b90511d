// The installed executable read through a handle for its digest and patch, and the release
// file emptied through its own handle before a second try.
#include "update/win/installed_bytes.h"

#include <gtest/gtest.h>

#include "update/win/release_file.h"
#include "win_test_support.h"

namespace {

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
    EXPECT_TRUE(file.bytes == (c.state == InstalledState::Read ? bytes : std::string()));
  }
}

TEST(ReleaseFile, TruncateEmptiesThroughTheHandleAndWritesFromTheStart) {
  TempFolder folder;
  const std::wstring path = folder / L"CORVEXA_VESK_updated.exe";
  std::unique_ptr<ReleaseFile> file = ReleaseFile::CreateNew(path);
  ASSERT_TRUE(file);
  const std::string patch = "BSDIFF40 part of a patch's output";
  ASSERT_TRUE(file->Write(patch.data(), patch.size()));
  file->Written(Sha256Digest{1});
  ASSERT_TRUE(file->Truncate());
  EXPECT_EQ(file->Size(), std::optional<uint64_t>(0));
  EXPECT_FALSE(file->Sha256()) << "no digest of bytes no longer there";
  EXPECT_FALSE(::DeleteFileW(path.c_str())) << "still ours: never reopened";
  ASSERT_TRUE(file->Write("MZ", 2));
  EXPECT_EQ(file->Size(), std::optional<uint64_t>(2));
  file.reset();
  EXPECT_EQ(ReadWholeFile(path), "MZ");
}

}  // namespace
