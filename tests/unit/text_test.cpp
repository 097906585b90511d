// Tests of src/base/text.cpp.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// WidenAscii must map byte b to wide unit b with no decoding. Bytes 0x80 to 0xFF would turn
// negative through a signed char, so 0xE7 has to come out as U+00E7 and not as a unit near 0xFFFF.
// The NUL row is built with an explicit length of 3, so the NUL stays inside the string and output
// that stops there fails.
TEST(WidenAscii, GivesEachByteTheUnitOfTheSameValue) {
  const struct {
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"", L""},
      {"HTTP/1.1 404 Not Found", L"HTTP/1.1 404 Not Found"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"\x7F\x80\xE7\xFF", L"\u007F\u0080\u00E7\u00FF"},  // never sign-extended
      {"\xC3\xA7", L"\u00C3\u00A7"},                      // UTF-8 is not decoded
  };
  for (const auto& c : cases) {
    // The input is printed escaped, so a failing row with non-printing bytes can still be told
    // apart from the others.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(WidenAscii(c.bytes), c.text);
  }
}

// NarrowAscii keeps units 0x00 to 0x7F and writes one '?' for each unit from 0x80 up. It works per
// unit, not per character, so the surrogate pair for a single emoji gives two marks. In every row
// the output has as many bytes as the input has units.
TEST(NarrowAscii, KeepsUnitsBelow0x80AndMarksTheRest) {
  const struct {
    std::wstring text;
    std::string bytes;
  } cases[] = {
      {L"", ""},
      {L"corvexa_vesk.exe", "corvexa_vesk.exe"},
      {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
      {L"\u007F\u0080", "\x7F?"},
      {L"atualiza\u00E7\u00E3o", "atualiza??o"},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "??"},  // a pair: one mark per unit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(NarrowAscii(c.text), c.bytes);
  }
}

// High surrogates run from 0xD800 to 0xDBFF and low ones from 0xDC00 to 0xDFFF, and each row sits
// on one side of a bound. 0x1D800 checks that the argument is judged as a full 32-bit value: cut
// to 16 bits it would read as 0xD800, a high surrogate.
TEST(Surrogates, HighAndLowHalvesEndExactlyAtTheirBounds) {
  const struct {
    uint32_t unit;
    bool high;
    bool low;
  } cases[] = {
      {0xD7FF, false, false},  {0xD800, true, false}, {0xDBFF, true, false},
      {0xDC00, false, true},   {0xDFFF, false, true}, {0xE000, false, false},
      {0x1D800, false, false},  // not narrowed to 16 bits
  };
  for (const auto& c : cases) {
    // A uint32_t streams in decimal, so the trace shows 55296 for 0xD800.
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(IsHighSurrogate(c.unit), c.high);
    EXPECT_EQ(IsLowSurrogate(c.unit), c.low);
  }
}

// A valid pair becomes one four-byte sequence. A lone high or low half becomes EF BF BD, which is
// U+FFFD, and only that one unit is used up. So in D800 D800 DC00 the first unit is replaced and
// the last two still join into U+10000.
TEST(Utf8, EncodesAsWideCharToMultiByteDoes) {
  const struct {
    std::wstring text;
    std::string bytes;
  } cases[] = {
      {L"", ""},
      {L"VESK", "VESK"},
      {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
      {L"\u007F\u0080\u07FF\u0800", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},  // each length's edges
      {L"Jos\u00E9 \u20AC \uFFFF", "Jos\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBF"},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},  // U+1F600
      {std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      // A surrogate without its partner is U+FFFD; what follows it is read afresh.
      {std::wstring{wchar_t(0xD800)}, "\xEF\xBF\xBD"},
      {std::wstring{wchar_t(0xDC00), L'A'},
       "\xEF\xBF\xBD"
       "A"},
      {std::wstring{wchar_t(0xD800), L'A'},
       "\xEF\xBF\xBD"
       "A"},
      {std::wstring{wchar_t(0xD800), wchar_t(0xD800), wchar_t(0xDC00)},
       "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Utf8(c.text), c.bytes);
  }
}

TEST(Utf8, TakesAWideUnitAsItsCodePointWhereWcharTHas32Bits) {
  // Where wchar_t has 16 bits these values do not fit in one unit, so the test is skipped there
  // rather than failed.
  if (sizeof(wchar_t) < 4) GTEST_SKIP() << "wchar_t holds UTF-16 units here";
  EXPECT_EQ(Utf8(std::wstring{static_cast<wchar_t>(0x1F600)}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8(std::wstring{static_cast<wchar_t>(0x10FFFF)}), "\xF4\x8F\xBF\xBF");
  // 0x110000 is one past the last code point, so it is replaced like a lone surrogate.
  EXPECT_EQ(Utf8(std::wstring{static_cast<wchar_t>(0x110000)}), "\xEF\xBF\xBD");
}

}  // namespace
