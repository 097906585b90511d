// Tests of src/update/win/installed_version.cpp.
// The installed executable's version as the updater reads it (the file opened by its name,
// its headers and resource section read through the handle), on real executables and
// damaged copies of them, against what scripts/pe_version.py reads from the same files; what
// the read comes to for whatever else stands under the name; and the open file's hold.
#include "update/win/installed_version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/read_only_file.h"
#include "base/text.h"
#include "file_version_text.h"
#include "win_test_support.h"

namespace {

// Written at build time beside this test program (tests/win/pe_version_cases.py).
std::wstring CasesFolder() { return DiretorioAplicacao() + L"\\pe_cases"; }

TEST(InstalledFileVersion, ReadsWhatTheReleaseScriptReadsFromRealExecutables) {
  std::map<std::string, std::string> expected;
  std::istringstream index(ReadWholeFile(CasesFolder() + L"\\index.txt"));
  for (std::string line; std::getline(index, line);) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    expected[line.substr(0, tab)] = line.substr(tab + 1);
  }
  // The stand-ins as built, so the script's own reading is checked too.
  ASSERT_EQ(expected["fake_vesk.exe"], "1.0.0");
  ASSERT_EQ(expected["fake_vesk_new.exe"], "2.2.0");
  ASSERT_EQ(expected["fake_vesk_plain.exe"], "none");
  EXPECT_EQ(expected["fake_vesk_new-appended.exe"], "2.2.0");
  EXPECT_EQ(expected["fake_vesk_new-signature-wrong.exe"], "none");
  EXPECT_GE(expected.size(), 40u);
  for (const auto& [name, version] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FileVersionText(InstalledFileVersion(CasesFolder() + L"\\" + WidenAscii(name))),
              version);
  }
}

// What the installed file's read comes to for each thing that can stand under its name.
// Only no file at all and a file without a version resource set no floor.
class InstalledFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_TRUE(::CopyFileW((CasesFolder() + L"\\fake_vesk_new.exe").c_str(), app.c_str(), TRUE));
  }
  TempFolder folder;
  const std::wstring app = folder / L"corvexa_vesk.exe";
};

TEST_F(InstalledFileTest, EachOutcomeOfTheRead) {
  ASSERT_TRUE(WriteWholeFile(folder / L"empty.exe", ""));
  ASSERT_TRUE(WriteWholeFile(folder / L"text.exe", "MZ but nothing more"));
  ASSERT_TRUE(::CreateDirectoryW((folder / L"dir.exe").c_str(), nullptr));
  struct Case {
    std::wstring path;
    const char* read;
  };
  const Case cases[] = {
      {app, "2.2.0"},
      {folder / L"missing.exe", "absent"},
      {folder / L"no-such-folder\\corvexa_vesk.exe", "absent"},
      {folder / L"empty.exe", "none"},
      {folder / L"text.exe", "none"},
      {folder / L"dir.exe", "unreadable"},
      {L"", "unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.path));
    EXPECT_EQ(FileVersionText(InstalledFileVersion(c.path)), c.read);
  }
}

// Another process's handle: one without read sharing (another account's program, say) shuts
// the reader out, and so does one that writes; a scanner's, which shares everything, does not.
TEST_F(InstalledFileTest, AFileHeldByAnotherProgram) {
  struct Case {
    const wchar_t* sharing;
    const char* read;
  };
  for (const Case& c : {Case{L"none", "unreadable"}, Case{L"w", "unreadable"}, Case{L"r", "2.2.0"},
                        Case{L"rwd", "2.2.0"}}) {
    SCOPED_TRACE(NarrowAscii(c.sharing));
    ToolProcess holder(L"hold_file.exe", L"\"" + app + L"\" " + c.sharing + L" 30");
    ASSERT_EQ(holder.Error(), "");
    ASSERT_TRUE(holder.WaitForOutput("holding", 20000)) << holder.printed;
    EXPECT_EQ(FileVersionText(InstalledFileVersion(app)), c.read);
  }
  const UniqueFileHandle writer(::CreateFileW(
      app.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer);
  EXPECT_EQ(FileVersionText(InstalledFileVersion(app)), "unreadable") << "a file open for writing";
}

TEST_F(InstalledFileTest, ALinkIsNotFollowed) {
  const std::wstring link = folder / L"link.exe";
  // Creating links needs a privilege on Windows, and Wine 8 reports success without
  // creating anything.
  if (!::CreateSymbolicLinkW(link.c_str(), app.c_str(), 0) ||
      ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES ||
      !(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  EXPECT_EQ(FileVersionText(InstalledFileVersion(link)), "unreadable");
  EXPECT_EQ(ReadOnlyFile::Open(link).error(), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
}

// The reader's hold while it is open, and its reads: what another helper hashes the whole
// executable through.
TEST_F(InstalledFileTest, TheOpenFileKeepsWritersOutAndReadsAtOffsets) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < 2 * ReadOnlyFile::kPieceBytes + 12345; ++i) {
    bytes += std::to_string(i) + ",";
  }
  ASSERT_TRUE(WriteWholeFile(app, bytes));
  const ReadOnlyFile file = ReadOnlyFile::Open(app);
  ASSERT_EQ(file.state(), ReadOnlyFile::State::Open) << file.error();
  EXPECT_EQ(file.size(), bytes.size());

  const UniqueFileHandle writer(::CreateFileW(
      app.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer) << "nobody writes or shortens it while it is read";
  EXPECT_FALSE(::MoveFileW(app.c_str(), (folder / L"moved.exe").c_str())) << "nor moves it";
  EXPECT_FALSE(::DeleteFileW(app.c_str())) << "nor deletes it";
  EXPECT_EQ(ReadWholeFile(app), bytes) << "readers are let in";

  std::string read;
  EXPECT_EQ(file.ReadAt(0, bytes.size(), read), 0u);
  EXPECT_TRUE(read == bytes) << "the whole file, across pieces";
  EXPECT_EQ(file.ReadAt(ReadOnlyFile::kPieceBytes - 3, 10, read), 0u);
  EXPECT_EQ(read, bytes.substr(ReadOnlyFile::kPieceBytes - 3, 10));
  EXPECT_EQ(file.ReadAt(bytes.size() - 4, 4, read), 0u);
  EXPECT_EQ(read, bytes.substr(bytes.size() - 4));
  EXPECT_EQ(file.ReadAt(bytes.size() - 4, 5, read), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(file.ReadAt(bytes.size() + 100, 1, read), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(file.ReadAt(bytes.size(), 0, read), 0u);
}

}  // namespace
