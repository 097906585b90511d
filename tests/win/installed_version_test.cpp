// The installed executable's version as the updater reads it (the file mapped by its name,
// then its version resource), on real executables and damaged copies of them, against what
// scripts/pe_version.py reads from the same files; and the mapping's hold on the file.
#include "update/win/installed_version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "base/text.h"
#include "win_test_support.h"

namespace {

// Written at build time beside this test program (tests/win/pe_version_cases.py).
std::wstring CasesFolder() { return DiretorioAplicacao() + L"\\pe_cases"; }

std::string Show(const std::optional<FileVersion>& v) {
  if (!v) return "none";
  return std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2]);
}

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
    EXPECT_EQ(Show(InstalledFileVersion(CasesFolder() + L"\\" + WidenAscii(name))), version);
  }
}

class MappedFileTest : public ::testing::Test {
 protected:
  TempFolder folder;
};

TEST_F(MappedFileTest, NothingToMapSetsNoVersion) {
  ASSERT_TRUE(WriteWholeFile(folder / L"empty.exe", ""));
  ASSERT_TRUE(WriteWholeFile(folder / L"text.exe", "MZ but nothing more"));
  ASSERT_TRUE(::CreateDirectoryW((folder / L"dir.exe").c_str(), nullptr));
  for (const wchar_t* name : {L"missing.exe", L"empty.exe", L"text.exe", L"dir.exe"}) {
    SCOPED_TRACE(NarrowAscii(name));
    EXPECT_FALSE(InstalledFileVersion(folder / name));
  }
  EXPECT_FALSE(MapPlainFileReadOnly(folder / L"empty.exe"));
  EXPECT_FALSE(MapPlainFileReadOnly(folder / L"dir.exe"));
}

TEST_F(MappedFileTest, TheMappedFileCannotBeWrittenButCanBeMoved) {
  const std::wstring path = folder / L"corvexa_vesk.exe";
  ASSERT_TRUE(WriteWholeFile(path, "MZ the installed bytes"));
  std::optional<ReadOnlyFileView> view = MapPlainFileReadOnly(path);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->bytes(), "MZ the installed bytes");

  const UniqueFileHandle writer(::CreateFileW(
      path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer) << "nobody writes or shortens a mapped file";
  EXPECT_EQ(ReadWholeFile(path), "MZ the installed bytes") << "readers are let in";
  EXPECT_TRUE(::MoveFileW(path.c_str(), (folder / L"moved.exe").c_str())) << ::GetLastError();
  EXPECT_EQ(view->bytes(), "MZ the installed bytes");
}

TEST_F(MappedFileTest, AFileOpenForWritingIsNotMapped) {
  const std::wstring path = folder / L"corvexa_vesk.exe";
  ASSERT_TRUE(WriteWholeFile(path, "MZ being written"));
  const UniqueFileHandle writer(::CreateFileW(
      path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer);
  EXPECT_FALSE(MapPlainFileReadOnly(path));
}

}  // namespace
