// Tests of src/update/aplicativo.cpp: the one application the updater knows, by its exact key.
#include "update/aplicativo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FindSupportedApplication, KnowsOnlyTheExactKeyVesk) {
  const TAplicativo* vesk = FindSupportedApplication(L"VESK");
  ASSERT_NE(vesk, nullptr);
  EXPECT_EQ(vesk->Nome, L"VESK");
  EXPECT_EQ(vesk->Exe, L"corvexa_vesk.exe");
  EXPECT_EQ(vesk->UpdatedExe, L"CORVEXA_VESK_updated.exe");

  // Matching is exact and case-sensitive: other cases, spaces around or inside, the empty key, a
  // prefix, a longer key and the executable's name are all refused.
  const wchar_t* refused[] = {L"vesk",  L"Vesk", L"VESk", L"VESK ", L" VESK",
                              L"VE SK", L"",     L"VES",  L"VESKX", L"corvexa_vesk.exe"};
  for (const wchar_t* key : refused) {
    SCOPED_TRACE(testing::Message() << "key '" << key << "'");
    EXPECT_EQ(FindSupportedApplication(key), nullptr);
  }
}

TEST(FindSupportedApplication, RefusesAKeyWithAnEmbeddedNul) {
  using namespace std::string_literals;
  // The s suffix makes a std::wstring of length 6 that keeps the NUL and the x; a comparison that
  // stopped at the first NUL would see only VESK and match.
  EXPECT_EQ(FindSupportedApplication(L"VESK\0x"s), nullptr);
}

}  // namespace
