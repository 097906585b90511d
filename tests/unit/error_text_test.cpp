#include "update/error_text.h"

#include <gtest/gtest.h>

#include <string>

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
      {L"Socket Error # 10061\r\nConnection refused.", L"Socket Error # 10061\r\nConnection refused."},
      {L"List index out of bounds (2)", L"List index out of bounds (2)"},  // ')' is below '.'
      {L"Alerta!", L"Alerta!"},
      {L"trailing blank ", L"trailing blank "},
      {L"ends in a hyphen-", L"ends in a hyphen-"},                        // '-' is just below '.'
      {L"ends in a slash/", L"ends in a slash/."},                         // '/' is just above it
      {L"ends in a digit 0", L"ends in a digit 0."},
      {L"ends in a line break\n", L"ends in a line break\n"},
      {L"atualiza\u00E7\u00E3o", L"atualiza\u00E7\u00E3o."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.input));
    EXPECT_EQ(ErrorBoxText(c.input), c.expected);
  }
}

TEST(ApplicationTitle, IsTheNameUpToItsFirstDotWithTheRestInLowerCase) {
  const TextCase cases[] = {
      {L"C:\\Apps\\Corvexa\\CorvexaVESKUpdate.exe", L"Corvexaveskupdate"},
      {L"CorvexaVESKUpdate.exe", L"Corvexaveskupdate"},
      {L"C:\\Dir.With.Dots\\UP.DATE.EXE", L"Up"},
      {L"\\\\server\\share\\VESK.EXE", L"Vesk"},
      {L"C:\\Apps\\updater.exe", L"updater"},       // the first letter is kept as it is
      {L"C:\\Apps\\NOEXT", L"Noext"},
      {L"C:\\Apps\\\u00C1GUA_\u00C7\u00C3O.EXE", L"\u00C1gua_\u00E7\u00E3o"},
      {L"C:\\Apps\\.hidden.exe", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.input));
    EXPECT_EQ(ApplicationTitle(c.input), c.expected);
  }
}

}  // namespace
