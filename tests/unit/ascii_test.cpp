// Tests of src/base/ascii.h.
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every char value, negative ones included (a byte above 0x7F where char is signed).
std::vector<char> AllChars() {
  std::vector<char> all;
  for (int c = CHAR_MIN; c <= CHAR_MAX; ++c) all.push_back(static_cast<char>(c));
  return all;
}

// Every UTF-16 unit, and units whose low byte is an ASCII character but which are not one
// (a helper that narrowed first would take them).
std::vector<wchar_t> AllUnits() {
  std::vector<wchar_t> all;
  for (unsigned u = 0; u <= 0xFFFF; ++u) all.push_back(static_cast<wchar_t>(u));
  if (sizeof(wchar_t) > 2) {
    for (unsigned long long u :
         {0x10030ull, 0x10041ull, 0x10061ull, 0x7FFFFF20ull, 0xFFFFFF30ull}) {
      all.push_back(static_cast<wchar_t>(u));
    }
  }
  return all;
}

template <typename Char, typename Test>
std::basic_string<Char> Accepted(const std::vector<Char>& units, Test test) {
  std::basic_string<Char> accepted;
  for (Char c : units) {
    if (test(c)) accepted.push_back(c);
  }
  return accepted;
}

// The units a digit reader does not refuse with -1, and their values.
template <typename Char>
using DigitsAndValues = std::pair<std::basic_string<Char>, std::vector<int>>;

template <typename Char>
DigitsAndValues<Char> Digits(const std::vector<Char>& units, int (*value)(Char)) {
  DigitsAndValues<Char> digits;
  for (Char c : units) {
    const int v = value(c);
    if (v == -1) continue;
    digits.first.push_back(c);
    digits.second.push_back(v);
  }
  return digits;
}

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TEST(Ascii, EachClassAcceptsExactlyItsCharacters) {
  const std::vector<char> chars = AllChars();
  const std::vector<wchar_t> units = AllUnits();
  const struct {
    const char* name;
    bool (*narrow)(char);
    bool (*wide)(wchar_t);
    std::string members;  // in ascending order of value
  } cases[] = {
      {"IsAsciiDigit", IsAsciiDigit<char>, IsAsciiDigit<wchar_t>, "0123456789"},
      {"IsAsciiUpper", IsAsciiUpper<char>, IsAsciiUpper<wchar_t>, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"IsAsciiLower", IsAsciiLower<char>, IsAsciiLower<wchar_t>, "abcdefghijklmnopqrstuvwxyz"},
      {"IsAsciiLetter", IsAsciiLetter<char>, IsAsciiLetter<wchar_t>,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      // HTTP's optional whitespace: no CR, LF, VT or FF.
      {"IsSpaceOrTab", IsSpaceOrTab<char>, IsSpaceOrTab<wchar_t>, "\t "},
      // Around PEM blocks: line breaks too, but still no VT or FF.
      {"IsSpaceTabOrLineBreak", IsSpaceTabOrLineBreak<char>, IsSpaceTabOrLineBreak<wchar_t>,
       "\t\n\r "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Accepted(chars, c.narrow), c.members);
    EXPECT_EQ(Accepted(units, c.wide), Wide(c.members));
  }
}

TEST(Ascii, HexDigitValuesOfEitherCaseOrOnlyLowerCase) {
  const struct {
    const char* name;
    int (*narrow)(char);
    int (*wide)(wchar_t);
    std::string digits;  // every unit not refused with -1, in ascending order
    std::vector<int> values;
  } cases[] = {
      {"HexDigitValue",
       HexDigitValue<char>,
       HexDigitValue<wchar_t>,
       "0123456789ABCDEFabcdef",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15}},
      {"LowerHexDigitValue",
       LowerHexDigitValue<char>,
       LowerHexDigitValue<wchar_t>,
       "0123456789abcdef",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Digits(AllChars(), c.narrow), std::make_pair(c.digits, c.values));
    EXPECT_EQ(Digits(AllUnits(), c.wide), std::make_pair(Wide(c.digits), c.values));
  }
}

// The units a conversion changes, and what it makes of them: the 26 letters of one case, to
// the same letters of the other; U+00C7, U+0161 (low byte 'a') and every other unit stay.
template <typename Char>
std::pair<std::basic_string<Char>, std::basic_string<Char>> Changed(const std::vector<Char>& units,
                                                                    Char (*convert)(Char)) {
  std::pair<std::basic_string<Char>, std::basic_string<Char>> changed;
  for (Char c : units) {
    if (convert(c) == c) continue;
    changed.first.push_back(c);
    changed.second.push_back(convert(c));
  }
  return changed;
}

TEST(Ascii, CaseConversionTouchesOnlyAsciiLetters) {
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  const std::vector<char> chars = AllChars();
  const std::vector<wchar_t> units = AllUnits();
  EXPECT_EQ(Changed(chars, ToAsciiLower<char>), std::make_pair(upper, lower));
  EXPECT_EQ(Changed(chars, ToAsciiUpper<char>), std::make_pair(lower, upper));
  EXPECT_EQ(Changed(units, ToAsciiLower<wchar_t>), std::make_pair(Wide(upper), Wide(lower)));
  EXPECT_EQ(Changed(units, ToAsciiUpper<wchar_t>), std::make_pair(Wide(lower), Wide(upper)));
}

// Only the low four bits count, whatever stands above them.
TEST(Ascii, HexDigitsOfTheLowFourBits) {
  const struct {
    unsigned value;
    char lower;
    char upper;
  } cases[] = {
      {0x0u, '0', '0'},        {0x1u, '1', '1'},  {0x2u, '2', '2'},        {0x3u, '3', '3'},
      {0x4u, '4', '4'},        {0x5u, '5', '5'},  {0x6u, '6', '6'},        {0x7u, '7', '7'},
      {0x8u, '8', '8'},        {0x9u, '9', '9'},  {0xAu, 'a', 'A'},        {0xBu, 'b', 'B'},
      {0xCu, 'c', 'C'},        {0xDu, 'd', 'D'},  {0xEu, 'e', 'E'},        {0xFu, 'f', 'F'},
      {0x10u, '0', '0'},       {0x1Au, 'a', 'A'}, {0xFFFFFFF3u, '3', '3'}, {0xFFFFFFFFu, 'f', 'F'},
      {0x80000000u, '0', '0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LowerHexDigit(c.value), c.lower);
    EXPECT_EQ(UpperHexDigit(c.value), c.upper);
  }
  static_assert(HexDigitValue('f') == 15 && LowerHexDigitValue('F') == -1 && IsAsciiDigit(L'7'),
                "usable in constant expressions");
}

}  // namespace
