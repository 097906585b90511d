// Tests of src/base/paths.cpp.
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PathCase {
  std::wstring path;
  std::wstring expected;
};

// Cuts at whichever of the two separators comes last; with neither, the result is empty.
TEST(DirectoryOfPath, CutsAtTheLastBackslashOrColon) {
  const PathCase cases[] = {
      {L"C:\\Apps\\Corvexa\\CorvexaVESKUpdate.exe", L"C:\\Apps\\Corvexa"},
      {L"C:\\App\\x.exe", L"C:\\App"},
      {L"C:\\x.exe", L"C:\\"},  // a drive's root keeps its backslash
      {L"C:x.exe", L"C:"},
      {L"\\\\server\\share\\x.exe", L"\\\\server\\share"},
      {L"\\x.exe", L"\\"},
      {L"C:\\Program Files\\My.App\\x", L"C:\\Program Files\\My.App"},
      {L"x.exe", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.path));
    EXPECT_EQ(DirectoryOfPath(c.path), c.expected);
  }
}

// Always adds exactly one backslash, even after a root's trailing one, so a root folder yields a
// doubled backslash, also when combined with DirectoryOfPath.
TEST(JoinPath, AddsOneBackslashAndNormalisesNothing) {
  EXPECT_EQ(JoinPath(L"C:\\Apps\\Corvexa", L"corvexa_vesk.exe"),
            L"C:\\Apps\\Corvexa\\corvexa_vesk.exe");
  EXPECT_EQ(JoinPath(L"C:\\", L"corvexa_vesk.exe"), L"C:\\\\corvexa_vesk.exe");
  EXPECT_EQ(JoinPath(DirectoryOfPath(L"D:\\CorvexaVESKUpdate.exe"), L"a.exe"), L"D:\\\\a.exe");
}

// A path ending in a backslash gives an empty name, and a drive-relative path loses only its drive
// and colon.
TEST(FileNamePart, TakesTheTextAfterTheLastBackslashOrColon) {
  const PathCase cases[] = {
      {L"C:\\Apps\\corvexa_vesk.exe", L"corvexa_vesk.exe"},
      {L"C:corvexa_vesk.exe", L"corvexa_vesk.exe"},
      {L"corvexa_vesk.exe", L"corvexa_vesk.exe"},
      {L"C:\\Apps\\", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.path));
    EXPECT_EQ(FileNamePart(c.path), c.expected);
  }
}

// Only 'a' to 'z' change: '`' and '{' sit just outside that range, and accented letters, dotless i
// and long s keep their case.
TEST(UpperCaseAsciiLetters, ChangesExactlyTheLettersAToZ) {
  // The neighbours of 'a' and 'z' ('`' and '{') and letters beyond ASCII stay as they are.
  EXPECT_EQ(UpperCaseAsciiLetters(L"`abcmxyz{ @AZ[ 09_.\u00E1\u00E9\u00E7\u00FF\u0131\u017F"),
            L"`ABCMXYZ{ @AZ[ 09_.\u00E1\u00E9\u00E7\u00FF\u0131\u017F");
}

// One row: the image name, the executable name compared against it, and the expected result.
struct MatchCase {
  const char* name;
  std::wstring imageName;
  std::wstring exe;
  bool matches;
};

// The cases show the name part after the last backslash or colon compared with the executable name
// after upper-casing A to Z only, so a path in front still matches while a longer name, an added
// extension or a trailing blank does not; when the part fails, the whole image name is tried.
TEST(ImageNameMatches, ComparesAfterUpperCasingAToZOnly) {
  const std::wstring exe = L"corvexa_vesk.exe";
  const MatchCase cases[] = {
      {"exact", L"corvexa_vesk.exe", exe, true},
      {"all capitals", L"CORVEXA_VESK.EXE", exe, true},
      {"capital initial", L"Corvexa_vesk.exe", exe, true},
      {"mixed case", L"CorVexa_VESK.Exe", exe, true},
      {"full path in front", L"C:\\Program Files\\Corvexa\\CORVEXA_VESK.EXE", exe, true},
      {"device path in front", L"\\Device\\HarddiskVolume2\\Apps\\corvexa_vesk.exe", exe, true},
      {"drive-relative path", L"C:corvexa_vesk.exe", exe, true},
      {"further extension", L"corvexa_vesk.exe.bak", exe, false},
      {"longer name", L"corvexa_vesk2.exe", exe, false},
      {"character added in front", L"xcorvexa_vesk.exe", exe, false},
      {"without the extension", L"corvexa_vesk", exe, false},
      {"trailing blank", L"corvexa_vesk.exe ", exe, false},
      {"other file in a folder of that name", L"C:\\corvexa_vesk.exe\\other.exe", exe, false},
      {"empty image name", L"", exe, false},
      {"accented letters of the same case", L"CAF\u00E9.EXE", L"caf\u00E9.exe", true},
      {"accented letters differing in case", L"CAF\u00C9.EXE", L"caf\u00E9.exe", false},
      {"the whole name is tried when the part fails", L"sub\\app.exe", L"SUB\\APP.EXE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImageNameMatches(c.imageName, c.exe), c.matches);
  }
}

}  // namespace
