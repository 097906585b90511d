// Tests of src/base/error_text.cpp.
#include "base/error_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

struct TextCase {
  std::wstring input;
  std::wstring expected;
};

TEST(ErrorBoxText, AddsAFullStopOnlyAfterUnitsAboveIt) {
  const TextCase cases[] = {
      {L"", L""},
      {L"'x' is not a valid integer value", L"'x' is not a valid integer value."},
      {L"HTTP/1.1 404 Not Found", L"HTTP/1.1 404 Not Found."},
      {L"Connection Closed Gracefully.", L"Connection Closed Gracefully."},
      {L"Socket Error # 10061\r\nConnection refused.",
       L"Socket Error # 10061\r\nConnection refused."},
      {L"List index out of bounds (2)", L"List index out of bounds (2)"},  // ')' is below '.'
      {L"Alerta!", L"Alerta!"},
      {L"trailing blank ", L"trailing blank "},
      {L"ends in a hyphen-", L"ends in a hyphen-"},  // '-' is just below '.'
      {L"ends in a slash/", L"ends in a slash/."},   // '/' is just above it
      {L"ends in a digit 0", L"ends in a digit 0."},
      {L"ends in a line break\n", L"ends in a line break\n"},
      {L"atualiza\u00E7\u00E3o", L"atualiza\u00E7\u00E3o."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.input));
    EXPECT_EQ(ErrorBoxText(c.input), c.expected);
  }
}

// Lowers what the system's mapping would for the letters these rows use: A-Z, the Latin-1
// capitals, the Greek and the Cyrillic ones.
class TableLowerCase final : public LowerCaseMapping {
 public:
  std::wstring Lower(std::wstring_view text) const override {
    std::wstring lower(text);
    for (wchar_t& c : lower) {
      if ((c >= L'A' && c <= L'Z') || (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) ||
          (c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) || (c >= 0x0410 && c <= 0x042F)) {
        c = static_cast<wchar_t>(c + 0x20);
      }
    }
    return lower;
  }
};

// Remembers what it was asked to lower and answers with a marker of another length.
class RecordingLowerCase final : public LowerCaseMapping {
 public:
  std::wstring Lower(std::wstring_view text) const override {
    seen.emplace_back(text);
    return L"<lowered>";
  }
  mutable std::vector<std::wstring> seen;
};

TEST(ApplicationTitle, IsTheNameUpToItsFirstDotWithTheRestInLowerCase) {
  const TextCase cases[] = {
      {L"C:\\Apps\\Corvexa\\CorvexaVESKUpdate.exe", L"Corvexaveskupdate"},
      {L"CorvexaVESKUpdate.exe", L"Corvexaveskupdate"},
      {L"C:\\Dir.With.Dots\\UP.DATE.EXE", L"Up"},
      {L"\\\\server\\share\\VESK.EXE", L"Vesk"},
      {L"C:\\Apps\\updater.exe", L"updater"},  // the first letter is kept as it is
      {L"C:\\Apps\\NOEXT", L"Noext"},
      {L"C:\\Apps\\\u00C1GUA_\u00C7\u00C3O.EXE", L"\u00C1gua_\u00E7\u00E3o"},
      {L"C:\\Apps\\.hidden.exe", L""},
      {L"C:\\Apps\\\u0391\u0398\u0397\u039D\u0391.exe",
       L"\u0391\u03B8\u03B7\u03BD\u03B1"},  // ΑΘΗΝΑ
      {L"C:\\Apps\\\u041C\u041E\u0421\u041A\u0412\u0410.exe",
       L"\u041C\u043E\u0441\u043A\u0432\u0430"},  // МОСКВА
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.input));
    EXPECT_EQ(ApplicationTitle(c.input, TableLowerCase()), c.expected);
  }
}

TEST(ApplicationTitle, HandsAllButTheFirstCharacterToTheMapping) {
  const wchar_t high = 0xD801;  // U+10400 as a pair, as Windows holds it
  const wchar_t low = 0xDC00;
  const struct {
    std::wstring input;
    std::wstring title;
    std::vector<std::wstring> seen;
  } cases[] = {
      {L"C:\\Apps\\VESK 2\u00D7\u00DF.exe", L"V<lowered>", {L"ESK 2\u00D7\u00DF"}},
      {std::wstring{L'C', L':', L'\\', high, low, high, low, L'.', L'e'},
       std::wstring{high, low} + L"<lowered>",
       {std::wstring{high, low}}},  // the pair stays whole
      {std::wstring{L'C', L':', L'\\', low, high, low},
       std::wstring{low} + L"<lowered>",
       {std::wstring{high, low}}},     // a lone low surrogate is a character of its own
      {L"C:\\Apps\\V.exe", L"V", {}},  // nothing left to lower
      {L"C:\\Apps\\.exe", L"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.input));
    RecordingLowerCase lower;
    EXPECT_EQ(ApplicationTitle(c.input, lower), c.title);
    EXPECT_EQ(lower.seen, c.seen);
  }
}

}  // namespace
