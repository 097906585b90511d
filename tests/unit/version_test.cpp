// Tests of src/update/version.cpp.
#include "update/version.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "caught_error.h"
#include "base/errors.h"

namespace {

using namespace std::string_literals;

struct SplitLinesCase {
  std::wstring text;
  std::vector<std::wstring> lines;
};

// CR LF is one break, and a lone CR or LF is one break. LF CR is two, so an empty line sits
// between them. A break at the very end opens no line, but an earlier one does, so "a\n\n" gives
// "a" and "". The s literals keep their NULs, and the text ends at the first one.
TEST(SplitLines, EndsLinesAtCrLfCrOrLf) {
  const SplitLinesCase cases[] = {
      {L"", {}},
      {L"a", {L"a"}},
      {L"a\r\nb", {L"a", L"b"}},
      {L"a\rb", {L"a", L"b"}},
      {L"a\nb", {L"a", L"b"}},
      {L"a\n\rb", {L"a", L"", L"b"}},  // LF CR is two breaks
      {L"a\r\r\nb", {L"a", L"", L"b"}},
      {L"a\r\n", {L"a"}},  // a final break opens no line
      {L"a\n\n", {L"a", L""}},
      {L"\n", {L""}},
      {L"\r\n\r\n", {L"", L""}},
      {L"\nb", {L"", L"b"}},
      {L" a\tb ", {L" a\tb "}},  // blanks and tabs stay
      {L"a\0b\nc"s, {L"a"}},     // NUL ends the text
      {L"\0a"s, {}},
      {L"a\n\0b"s, {L"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "text of " << c.text.size() << " units: " << testing::PrintToString(c.text));
    EXPECT_EQ(SplitLines(c.text), c.lines);
  }
}

// A value of nullopt means the text must be rejected.
struct ParseCase {
  std::wstring text;
  std::optional<int32_t> value;
};

// The accepted form is spaces (only ' '), at most one sign, then decimal digits, or one of the
// prefixes "$", "x", "X", "0x" or "0X" followed by hex digits. Decimal must fit int32. Hex allows
// up to eight significant digits read as 32-bit two's complement, so "$FFFFFFFF" is -1 and
// "-$FFFFFFFF" negates that to 1.
TEST(ParseInteger, AcceptsDecimalAndHexadecimalForms) {
  const ParseCase cases[] = {
      {L"0", 0},
      {L"7", 7},
      {L"007", 7},
      {L"000000000000000000001", 1},
      {L"-0", 0},
      {L"+5", 5},
      {L"-5", -5},
      {L"  42", 42},
      {L"   -5", -5},
      {L"2147483647", INT32_MAX},
      {L"-2147483648", INT32_MIN},
      {L"+0002147483647", INT32_MAX},
      {L"$A", 10},
      {L"$a", 10},
      {L"xA", 10},
      {L"XA", 10},
      {L"0x10", 16},
      {L"0X10", 16},
      {L" $1F", 31},
      {L"+$10", 16},
      {L"-$A", -10},
      {L"$7FFFFFFF", INT32_MAX},
      {L"$80000000", INT32_MIN},
      {L"$FFFFFFFF", -1},
      {L"-$FFFFFFFF", 1},
      {L"$00000000FF", 255},  // leading zeros do not count towards the eight digits
      {L"0x000000000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.text));
    EXPECT_EQ(ParseInteger(c.text), c.value);
  }
}

// Everything must be rejected: any trailing character, tabs, blanks after a sign or prefix, a
// second sign, a sign after the prefix, a prefix not at the start ("00x10") and non-ASCII digits.
// "2147483648" and "-2147483649" are each one past the int32 range.
TEST(ParseInteger, RejectsEverythingElse) {
  const std::wstring rejected[] = {
      L"",
      L" ",
      L"   ",
      L"\t5",  // a tab is no blank
      L"5 ",
      L"5\t",
      L"5a",
      L"a5",
      L"1.5",
      L"1e3",
      L"5\r",
      L"+",
      L"-",
      L"--5",
      L"+-5",
      L"- 5",
      L"-+5",
      L"2147483648",
      L"-2147483649",
      L"99999999999999999999",
      L"$",
      L"x",
      L"X",
      L"0x",
      L"$G",
      L"$ A",
      L"0x 1",
      L"0x-5",
      L"$-1",
      L"00x10",
      L"$1 ",
      L"$100000000",  // nine significant digits
      L"\u0661",      // an Arabic-Indic digit
      L"\uFF15",      // a full-width digit
      L"\u00EF\u00BB\u00BF"
      L"2",  // UTF-8 BOM read as Windows-1252
  };
  for (const auto& text : rejected) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(text));
    EXPECT_EQ(ParseInteger(text), std::nullopt);
  }
}

// One comparison: the server's text, the installed one, and either the result or the
// exact error text.
struct CompareCase {
  const char* name;
  std::wstring server;
  std::wstring installed;
  bool newer;
  std::wstring error;  // empty when no error is expected
};

// Builds a row that must succeed; its error text stays empty.
CompareCase Result(const char* name, std::wstring server, std::wstring installed, bool newer) {
  return {name, std::move(server), std::move(installed), newer, L""};
}

// Builds a row that must fail. newer is fixed to false because only the error text is checked.
CompareCase Fails(const char* name, std::wstring server, std::wstring installed,
                  std::wstring error) {
  return {name, std::move(server), std::move(installed), false, std::move(error)};
}

// Quotes are dropped wherever they are, the text ends at a NUL, and full stops and line breaks
// split it into components. Components are compared in order as integers via ParseInteger, and the
// first unequal pair decides. Nothing after that pair is read, so "1.x.y" against "2.0.0" is false
// without parsing x, and "3" against "2" needs no second component. At most three are compared.
TEST(CompararVersao, ComparesTheFirstThreeComponentsInOrder) {
  const CompareCase cases[] = {
      Result("newer minor", L"2.2.0", L"2.1.4", true),
      Result("equal", L"2.1.4", L"2.1.4", false),
      Result("older patch", L"2.1.3", L"2.1.4", false),
      Result("older major", L"1.9.9", L"2.0.0", false),
      Result("newer patch", L"2.1.5", L"2.1.4", true),
      Result("newer major, one component is enough", L"3", L"2.9.9", true),
      Result("older major, one component is enough", L"1", L"2.9.9", false),
      Result("newer minor, two components are enough", L"2.3", L"2.2.9", true),
      Result("smaller first component settles it whatever follows", L"1.x.y", L"2.0.0", false),
      Result("greater first component settles it whatever follows", L"3.x", L"2.0.0", true),
      Result("installed side may lack what is not read", L"3", L"2", true),
      Result("fourth component ignored when equal", L"2.2.0.9", L"2.2.0.1", false),
      Result("fourth component ignored when smaller", L"2.2.1.0", L"2.2.0.99", true),
      Result("numbers, not text", L"2.10.0", L"2.9.0", true),
      Result("leading zeros", L"02.010.0", L"2.10.0", false),
      Result("leading zeros on the installed side", L"2.10.1", L"02.010.0", true),
      Result("quoted server version", L"\"2.2.0\"", L"2.1.4", true),
      Result("quotes anywhere", L"2.\"2\".0\"", L"2.2.0", false),
      Result("quoted installed version", L"2.2.1", L"\"2.2.0\"", true),
      Result("trailing CR LF", L"2.2.0\r\n", L"2.2.0", false),
      Result("trailing CR LF, newer", L"2.2.1\r\n", L"2.2.0", true),
      Result("trailing LF", L"2.2.0\n", L"2.2.0", false),
      Result("line breaks as separators", L"2\n2\n0", L"2.2.0", false),
      Result("line breaks as separators, newer", L"2\r\n2\r1", L"2.2.0", true),
      Result("leading blanks before components", L" 2. 2.  1", L"2.2.0", true),
      Result("trailing blank in an unread component", L"2.3.1 ", L"2.2.0", true),
      Result("NUL ends the answer", L"2.2.1\0garbage"s, L"2.2.0", true),
      Result("signs", L"-1", L"0", false),
      Result("plus sign", L"+3", L"2.9.9", true),
      Result("hex with $", L"$A", L"9.9.9", true),
      Result("hex with 0x equals 16", L"0x10.0.0", L"16.0.0", false),
      Result("hex with 0x above 15", L"0x10", L"15.9.9", true),
      Result("signed, not unsigned: $FFFFFFFF is -1", L"$FFFFFFFF", L"0.0.0", false),
      Result("lowest integer", L"-2147483647", L"-2147483648", true),
      Result("lowest integer equal", L"-2147483648.0.0", L"-2147483648.0.0", false),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CatchError runs the comparison and holds any error it raises. Any error fails these rows,
    // and its message is printed.
    const Caught caught =
        CatchError([&] { EXPECT_EQ(CompararVersao(c.server, c.installed), c.newer); });
    EXPECT_FALSE(caught) << "unexpected error: " << testing::PrintToString(caught.message);
  }
}

// For each index from 0, the server's component is fetched and parsed before the installed one is
// touched, and the first failure is reported. A missing component gives "List index out of bounds
// (i)" with i counted from 0. A bad one is quoted as split, with quotes removed and blanks kept.
// So "2.2.x" against "2.2" fails on x, and "2.2" against "2.2.x" fails on index 2.
TEST(CompararVersao, ReportsTheFirstFailingReadExactly) {
  const CompareCase cases[] = {
      Fails("server lacks component 2", L"2.2", L"2.2.0", L"List index out of bounds (2)"),
      Fails("server lacks component 1", L"2", L"2.0.0", L"List index out of bounds (1)"),
      Fails("installed lacks component 2", L"2.2.0", L"2.2", L"List index out of bounds (2)"),
      Fails("installed lacks component 0", L"2", L"", L"List index out of bounds (0)"),
      Fails("empty answer", L"", L"2.1.4", L"List index out of bounds (0)"),
      Fails("empty answer against an empty version", L"", L"", L"List index out of bounds (0)"),
      Fails("NUL cuts the answer short", L"2.2\0.1"s, L"2.2.0", L"List index out of bounds (2)"),
      Fails("server's bad component before installed's missing one", L"2.2.x", L"2.2",
            L"'x' is not a valid integer value"),
      Fails("server's missing component before installed's bad one", L"2.2", L"2.2.x",
            L"List index out of bounds (2)"),
      Fails("server's bad component before installed's bad one", L"x", L"y",
            L"'x' is not a valid integer value"),
      Fails("server's missing component before installed's bad one (0)", L"", L"y",
            L"List index out of bounds (0)"),
      Fails("installed version is no number", L"2.2.0", L"abc",
            L"'abc' is not a valid integer value"),
      Fails("full stop before a line break gives an empty component", L"2.\n2.0", L"2.2.0",
            L"'' is not a valid integer value"),
      Fails("trailing blank after an equal prefix", L"2.2.1 ", L"2.2.0",
            L"'1 ' is not a valid integer value"),
      Fails("leading blanks kept in the message", L"2.2.  z", L"2.2.0",
            L"'  z' is not a valid integer value"),
      Fails("decimal above the 32-bit range", L"2147483648", L"1.0.0",
            L"'2147483648' is not a valid integer value"),
      Fails("UTF-8 byte-order mark read in the ANSI code page",
            L"\u00EF\u00BB\u00BF"
            L"2.2.0",
            L"2.1.4",
            L"'\u00EF\u00BB\u00BF"
            L"2' is not a valid integer value"),
      Fails("HTML page: text up to the first full stop, quotes removed",
            L"<html><body class=\"page\">Not here. Try later</body></html>", L"2.1.4",
            L"'<html><body class=page>Not here' is not a valid integer value"),
      Fails("HTML page: text up to the first line break", L"<!DOCTYPE html>\r\n<html></html>",
            L"2.1.4", L"'<!DOCTYPE html>' is not a valid integer value"),
      Fails("tab is no blank", L"\t3", L"2.0.0", L"'\t3' is not a valid integer value"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // result starts at false so the message can print it when no error comes.
    bool result = false;
    const Caught caught = CatchError([&] { result = CompararVersao(c.server, c.installed); });
    EXPECT_TRUE(caught) << "no error; result " << result;
    EXPECT_EQ(caught.message, c.error);
  }
}

// With no second text to compare against, all three components must read, so a missing or bad one
// anywhere among the first three gives nullopt. Past the third, anything is ignored, as in the
// comparison.
TEST(ReadVersionComponents, ReadsTheFirstThreeAsTheComparisonDoes) {
  using Components = std::array<int32_t, 3>;
  struct Case {
    const char* name;
    std::wstring text;
    std::optional<Components> components;
  };
  const Case cases[] = {
      {"plain", L"2.2.0", Components{2, 2, 0}},
      {"quotes anywhere", L"\"2.\"2\".0\"", Components{2, 2, 0}},
      {"CR LF after", L"2.2.0\r\n", Components{2, 2, 0}},
      {"line breaks as separators", L"2\n2\r\n0", Components{2, 2, 0}},
      {"fourth component ignored, whatever it holds", L"2.2.0.x y", Components{2, 2, 0}},
      {"leading zeros and blanks", L"  02.010. 0", Components{2, 10, 0}},
      {"signs and hexadecimal", L"-1.+3.$A", Components{-1, 3, 10}},
      {"extremes", L"2147483647.-2147483648.$FFFFFFFF", Components{INT32_MAX, INT32_MIN, -1}},
      {"NUL ends the text after three", L"2.2.0\0junk"s, Components{2, 2, 0}},
      {"two components", L"2.2", std::nullopt},
      {"one component", L"3", std::nullopt},
      {"empty", L"", std::nullopt},
      {"NUL before the third", L"2.2\0.0"s, std::nullopt},
      {"empty component", L"2..0", std::nullopt},
      {"trailing blank on the third", L"2.2.0 ", std::nullopt},
      {"not a number in the first", L"x.2.0", std::nullopt},
      {"out of range", L"2147483648.0.0", std::nullopt},
      {"HTML page", L"<html>2.2.0</html>", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadVersionComponents(c.text), c.components) << c.name;
  }
}

TEST(ReadVersionComponents, AgreesWithTheComparisonOnWhatItReads) {
  // Where the components read, the text is neither newer nor older than the same
  // components written plainly, and the comparison reads it without an error.
  const std::wstring texts[] = {L"\"2.2.0\"", L"02.2.0.9", L"$2.0x2.0", L"2\n2\n0\n"};
  for (const std::wstring& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(ReadVersionComponents(text), (std::array<int32_t, 3>{2, 2, 0}));
    EXPECT_FALSE(CompararVersao(text, L"2.2.0"));
    EXPECT_FALSE(CompararVersao(L"2.2.0", text));
    // The text is equal to 2.2.0 in both directions, yet newer than 2.1.9, so the comparison
    // really read it rather than failing quietly.
    EXPECT_TRUE(CompararVersao(text, L"2.1.9"));
  }
}

}  // namespace
