// The existence test of the installation and the open that guards the checked file.
#include "platform/files.h"

#include <gtest/gtest.h>

#include "win_test_support.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_TRUE(WriteWholeFile(folder / L"app.exe", "MZ old"));
    ASSERT_TRUE(::CreateDirectoryW((folder / L"dir.exe").c_str(), nullptr));
  }
  TempFolder folder;
};

TEST_F(FilesTest, ExistenceOfPlainPaths) {
  struct Case {
    std::wstring path;
    bool present;
  };
  const Case cases[] = {
      {folder / L"app.exe", true},
      {folder / L"APP.EXE", true},  // the file system ignores case
      {folder / L"dir.exe", false},
      {folder / L"missing.exe", false},
      {folder / L"no-such-folder\\app.exe", false},
      {folder.Path() + L"\\\\app.exe", true},  // a root folder's join doubles the backslash
      {folder / L"a<b>.exe", false},
      {folder / L"app*.exe", false},
      {folder / L"app?exe", false},
      {folder / L"app.exe\\", false},
      {L"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExistsFollowingLinks(c.path), c.present) << c.path;
  }
}

TEST_F(FilesTest, FileHeldOpenWithoutSharingIsPresent) {
  UniqueFileHandle holder(::CreateFileW((folder / L"app.exe").c_str(), GENERIC_READ | GENERIC_WRITE,
                                        0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder);
  // Nobody else can open it now, yet it is there.
  UniqueFileHandle other(::CreateFileW((folder / L"app.exe").c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_FALSE(other);
  EXPECT_TRUE(FileExistsFollowingLinks(folder / L"app.exe"));
}

TEST_F(FilesTest, LinksAreFollowed) {
  const std::wstring toFile = folder / L"link-to-file.exe";
  const std::wstring toDir = folder / L"link-to-dir.exe";
  const std::wstring dangling = folder / L"dangling.exe";
  // Creating links needs a privilege on Windows, and Wine 8 reports success without
  // creating anything.
  if (!::CreateSymbolicLinkW(toFile.c_str(), (folder / L"app.exe").c_str(), 0) ||
      !(::GetFileAttributesW(toFile.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
      ::GetFileAttributesW(toFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  ASSERT_TRUE(::CreateSymbolicLinkW(toDir.c_str(), (folder / L"dir.exe").c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(::CreateSymbolicLinkW(dangling.c_str(), (folder / L"gone.exe").c_str(), 0));

  EXPECT_TRUE(FileExistsFollowingLinks(toFile));
  EXPECT_FALSE(FileExistsFollowingLinks(toDir));
  EXPECT_FALSE(FileExistsFollowingLinks(dangling));

  UniqueFileHandle holder(::CreateFileW((folder / L"app.exe").c_str(), GENERIC_READ, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder);
  EXPECT_TRUE(FileExistsFollowingLinks(toFile)) << "a link to a file held open by someone else";
}

TEST_F(FilesTest, VerificationHandleKeepsWritersOutButLetsTheFileMove) {
  const std::wstring source = folder / L"new.exe";
  const std::wstring target = folder / L"installed.exe";
  ASSERT_TRUE(WriteWholeFile(source, "MZ checked bytes"));

  UniqueFileHandle checked = OpenForVerification(source);
  ASSERT_TRUE(checked);

  UniqueFileHandle writer(::CreateFileW(source.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(ReadWholeFile(source), "MZ checked bytes") << "readers are still let in";

  ASSERT_TRUE(::MoveFileW(source.c_str(), target.c_str())) << ::GetLastError();
  EXPECT_FALSE(FileExistsFollowingLinks(source));
  EXPECT_EQ(ReadWholeFile(target), "MZ checked bytes");

  // The handle follows the file to its new name, and still reads what was checked.
  char buffer[64];
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(checked.get(), buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "MZ checked bytes");
}

TEST_F(FilesTest, VerificationOpenFailsForMissingFilesAndFolders) {
  EXPECT_FALSE(OpenForVerification(folder / L"missing.exe"));
  EXPECT_FALSE(OpenForVerification(folder / L"dir.exe"));
}

}  // namespace

namespace {

TEST_F(FilesTest, DeletionWaitsForNobodyAndNeverLeavesAPendingDelete) {
  const std::wstring app = folder / L"app.exe";
  {
    // Held the way scanners hold files: every sharing allowed, delete included.
    UniqueFileHandle holder(::CreateFileW(app.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    EXPECT_FALSE(DeleteUnsharedFile(app));
  }
  // The holder has gone and the file is still there: it was never marked for deletion.
  EXPECT_TRUE(FileExistsFollowingLinks(app));

  const std::wstring readOnly = folder / L"read-only.exe";
  ASSERT_TRUE(WriteWholeFile(readOnly, "MZ"));
  ASSERT_TRUE(::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteUnsharedFile(readOnly));
  EXPECT_TRUE(FileExistsFollowingLinks(readOnly));
  ::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);

  EXPECT_TRUE(DeleteUnsharedFile(app));
  EXPECT_FALSE(FileExistsFollowingLinks(app));
  EXPECT_FALSE(DeleteUnsharedFile(folder / L"missing.exe"));
}

}  // namespace
