// Tests of src/platform/case_mapping.cpp.
// The system's case mapping behind the error box's title, under Wine.
#include "platform/case_mapping.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error_text.h"

namespace {

struct TitleCase {
  std::wstring path;
  std::wstring title;
};

// The title is the file name without its folder, cut at its first full stop. Its first character
// is kept as it is and the rest is lowered with the mapping passed in. So "UP.DATE.EXE" gives
// "Up", "updater" stays lowercase, and Greek and Cyrillic letters are lowered too.
TEST(ApplicationTitle, LowersEveryLetterAfterTheFirstWithTheSystemsMapping) {
  const TitleCase cases[] = {
      {L"C:\\Apps\\Corvexa\\CorvexaVESKUpdate.exe", L"Corvexaveskupdate"},
      {L"C:\\Dir.With.Dots\\UP.DATE.EXE", L"Up"},
      {L"C:\\Apps\\updater.exe", L"updater"},
      {L"C:\\Apps\\\u00C1GUA_\u00C7\u00C3O.EXE", L"\u00C1gua_\u00E7\u00E3o"},
      {L"C:\\Apps\\\u0391\u0398\u0397\u039D\u0391.exe",
       L"\u0391\u03B8\u03B7\u03BD\u03B1"},  // ΑΘΗΝΑ
      {L"C:\\Apps\\\u041C\u041E\u0421\u041A\u0412\u0410.exe",
       L"\u041C\u043E\u0441\u043A\u0432\u0430"},         // МОСКВА
      {L"C:\\Apps\\VESK 2\u00D7.exe", L"Vesk 2\u00D7"},  // no letters, nothing lowered
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(ApplicationTitle(c.path, SystemLowerCase()), c.title);
  }
}

// Accented letters, Greek (including an accented capital) and Cyrillic must map to their pairs in
// both directions. The empty string must come back empty.
TEST(CaseMapping, MapsEveryScriptTheSameWhateverTheLanguage) {
  EXPECT_EQ(
      UpperCaseInvariant(L"c:\\usu\u00E1rios\\\u03B1\u03B8\u03AE\u03BD\u03B1\\\u043C\u043E\u0441"),
      L"C:\\USU\u00C1RIOS\\\u0391\u0398\u0389\u039D\u0391\\\u041C\u041E\u0421");
  EXPECT_EQ(
      LowerCaseInvariant(L"C:\\USU\u00C1RIOS\\\u0391\u0398\u0389\u039D\u0391\\\u041C\u041E\u0421"),
      L"c:\\usu\u00E1rios\\\u03B1\u03B8\u03AE\u03BD\u03B1\\\u043C\u043E\u0441");
  EXPECT_EQ(UpperCaseInvariant(L""), L"");
  EXPECT_EQ(LowerCaseInvariant(L"I"), L"i");  // no Turkish dotless i, whatever the locale
}

}  // namespace
