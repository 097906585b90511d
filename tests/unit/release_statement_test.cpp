// Tests of src/update/release_statement.cpp.
#include "update/release_statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"

namespace {

// Signatures made by openssl over one file with a throwaway key (see signature_format_test);
// the decoder only needs them to be well-formed DER.
constexpr char kSignature70[] =
    "MEQCIFuu8wuoNfkdkKWjNJ4tQxrmOl7Dp14vlzTOs17E6T+NAiB5YRmnpxVNt6yB5BNPV2Abv+"
    "7kkXLqOkNg5ZCpr0ju2A==";
// Seventy-two bytes divide into base64 groups with nothing left over, so this signature exercises
// the unpadded form.
constexpr char kSignature72[] =
    "MEYCIQCOTYh66w5FATrtmmZzOKaO3eAA3X3cVpD7QajSDQ5YeQIhAJH1XW93VoqvvGT2Dm569rZmtRFziIpBzzucZrg5Ss"
    "nM";
// Sixty-four lowercase hex digits, one 32-byte SHA-256; the decoder must give the same digits back
// through LowerHex.
constexpr char kDigestHex[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The five lines the signature covers, each ending in LF; a decoded statement's signedBytes must
// equal this exactly. Its size, 67108864, is 64 × 1024 × 1024.
const std::string kSigned =
    "vesk-release-statement 1\n"
    "app VESK\n"
    "version 2.2.0\n"
    "size 67108864\n"
    "sha256 " +
    std::string(kDigestHex) + "\n";
// Six lines in a fixed order; every case below starts from it.
const std::string kGood = kSigned + "signature " + kSignature70 + "\n";

// Replaces only the first match. A from that is not found fails the test, naming from, so no case
// runs on unchanged text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The good statement with one line's value replaced.
std::string WithValue(const std::string& name, const std::string& value) {
  // Searches for the name just after an LF, so only a line's name can match, never the header or a
  // value. start lands on the name and end on that line's LF, which is kept: WithValue("size",
  // "1") turns "size 67108864\n" into "size 1\n".
  const size_t start = kGood.find("\n" + name + " ") + 1;
  const size_t end = kGood.find('\n', start);
  return kGood.substr(0, start) + name + " " + value + kGood.substr(end);
}

TEST(DecodeReleaseStatement, ReadsEveryField) {
  // Decoding yields the app as text, the version as three int32 components, the size as a number,
  // the digest as bytes and the signature as fixed-width bytes checked at both ends.
  const std::optional<ReleaseStatement> statement = DecodeReleaseStatement(kGood);
  ASSERT_TRUE(statement);
  EXPECT_EQ(statement->app, "VESK");
  EXPECT_EQ(statement->version, (std::array<int32_t, 3>{2, 2, 0}));
  EXPECT_EQ(statement->size, 67108864u);
  EXPECT_EQ(LowerHex(statement->sha256), kDigestHex);
  // The signed bytes stop before the signature line, so the signature never covers itself.
  EXPECT_EQ(statement->signedBytes, kSigned);
  EXPECT_EQ(statement->signature[0], 0x5b) << "r starts the CNG form";
  EXPECT_EQ(statement->signature[63], 0xd8) << "s ends it";
}

// Each case sits at a limit the decoder must still accept: the app alphabet and lengths 1 and 64,
// int32 components, sizes 1 and 2^32 − 1, and an unpadded signature.
TEST(DecodeReleaseStatement, AcceptsTheEndsOfEachRange) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string app64(64, 'a');
  const Case cases[] = {
      {"every character an app may hold", WithValue("app", "AZaz09_.-")},
      {"app of 64 characters", WithValue("app", app64)},
      {"app of one character", WithValue("app", "V")},
      {"version 0.0.0", WithValue("version", "0.0.0")},
      {"largest components", WithValue("version", "2147483647.2147483647.2147483647")},
      {"size 1", WithValue("size", "1")},
      {"size 4294967295", WithValue("size", "4294967295")},
      {"72-byte signature, no padding", WithValue("signature", kSignature72)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(DecodeReleaseStatement(c.text)) << c.name;
  }
  // Also checks the values read at the limit: 2147483647 is the int32 maximum, and the lone 0 and
  // the 10 show that a leading-zero rule does not catch a zero by itself or a multi-digit value.
  const std::optional<ReleaseStatement> largest =
      DecodeReleaseStatement(WithValue("version", "2147483647.0.10"));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->version, (std::array<int32_t, 3>{2147483647, 0, 10}));
  // Dereferenced without a check, relying on the loop above having accepted the same text.
  EXPECT_EQ(DecodeReleaseStatement(WithValue("size", "4294967295"))->size, 4294967295u);
}

TEST(DecodeReleaseStatement, RejectsAnyOtherShape) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The first 92 characters of kSignature70, the base for the two padding cases.
  const std::string noPadding = std::string(kSignature70).substr(0, 92);
  // The lines are exact: one LF ends each line, one blank separates name and value, and there is
  // no CR, tab or NUL, with a fixed order and count. The format number is exactly 1. Numbers take
  // no sign, leading zero, unit or other base. The digest is 64 lowercase hex digits. The
  // signature is standard padded base64 on one line, with zero pad bits and minimal DER.
  const Case cases[] = {
      // Layout.
      {"empty", ""},
      {"no final LF", kGood.substr(0, kGood.size() - 1)},
      {"CR LF line ends", Replace(Replace(kGood, "VESK\n", "VESK\r\n"), "2.2.0\n", "2.2.0\r\n")},
      {"CR before the last LF", Replace(kGood, "==\n", "==\r\n")},
      {"blank line at the end", kGood + "\n"},
      {"seventh line", kGood + "comment x\n"},
      {"blank line between", Replace(kGood, "VESK\n", "VESK\n\n")},
      {"lines swapped", Replace(Replace(kGood, "app VESK\n", ""), "size ", "app VESK\nsize ")},
      {"a line twice", Replace(kGood, "app VESK\n", "app VESK\napp VESK\n")},
      {"a line missing", Replace(kGood, "size 67108864\n", "")},
      {"two blanks", Replace(kGood, "app VESK", "app  VESK")},
      {"tab for the blank", Replace(kGood, "app VESK", "app\tVESK")},
      {"blank after a value", Replace(kGood, "VESK\n", "VESK \n")},
      {"blank before a name", Replace(kGood, "app VESK", " app VESK")},
      {"name in capitals", Replace(kGood, "app VESK", "APP VESK")},
      {"name without its value", Replace(kGood, "app VESK", "app")},
      {"name with an empty value", Replace(kGood, "app VESK", "app ")},
      {"NUL in a line", Replace(kGood, "VESK", std::string("VE\0SK", 5))},
      {"over the size limit", kGood + std::string(kMaxStatementBytes, 'x')},
      // Header.
      {"format 2", Replace(kGood, "statement 1", "statement 2")},
      {"format 01", Replace(kGood, "statement 1", "statement 01")},
      {"another header", Replace(kGood, "vesk-release-statement", "vesk-release-statemen")},
      // app.
      {"app of 65 characters", WithValue("app", std::string(65, 'a'))},
      {"app with a blank", WithValue("app", "VE SK")},
      {"app with a slash", WithValue("app", "VESK/x")},
      {"app with a non-ASCII byte", WithValue("app", "VESK\xC3\xA9")},
      // version.
      {"two components", WithValue("version", "2.2")},
      {"four components", WithValue("version", "2.2.0.1")},
      {"empty component", WithValue("version", "2..0")},
      {"leading dot", WithValue("version", ".2.2.0")},
      {"trailing dot", WithValue("version", "2.2.0.")},
      {"leading zero", WithValue("version", "02.2.0")},
      {"leading zero in the last", WithValue("version", "2.2.00")},
      {"sign", WithValue("version", "+2.2.0")},
      {"negative", WithValue("version", "2.-2.0")},
      {"component past int32", WithValue("version", "2.2.2147483648")},
      {"eleven digits", WithValue("version", "2.2.10000000000")},
      {"hexadecimal", WithValue("version", "$2.2.0")},
      {"letter", WithValue("version", "2.2.0a")},
      {"quoted", WithValue("version", "\"2.2.0\"")},
      // size.
      {"size 0", WithValue("size", "0")},
      {"size with a leading zero", WithValue("size", "067108864")},
      {"size past 32 bits", WithValue("size", "4294967296")},
      {"size with a sign", WithValue("size", "+5")},
      {"size in hexadecimal", WithValue("size", "0x10")},
      {"size with a unit", WithValue("size", "64M")},
      // sha256.
      {"digest one digit short", WithValue("sha256", std::string(kDigestHex).substr(1))},
      {"digest one digit long", WithValue("sha256", std::string(kDigestHex) + "0")},
      {"digest in capitals",
       WithValue("sha256", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855")},
      {"digest with a non-hex letter",
       WithValue("sha256", "g" + std::string(kDigestHex).substr(1))},
      // signature.
      {"padding removed", WithValue("signature", noPadding)},
      {"one pad of two", WithValue("signature", noPadding + "A=")},
      {"non-zero pad bits", Replace(kGood, "ju2A==", "ju2B==")},
      {"URL-safe alphabet", Replace(kGood, "E6T+N", "E6T-N")},
      {"signature split over two lines", Replace(kGood, "E6T+N", "E6T\n+N")},
      {"not DER", WithValue("signature", "AAAA")},
      {"DER with a needless leading zero",  // 02 21 00 5b...: r padded although its top bit is
                                            // clear
       WithValue("signature",
                 "MEUCIQBbrvMLqDX5HZClozSeLUMa5jpew6deL5c0zrNexOk/jQIgeWEZp6cVTbesgeQTT1dgG7/"
                 "u5JFy6jpDYOWQqa9I7tg=")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeReleaseStatement(c.text)) << c.name;
  }
}

// A checker that answers as told and records what it was asked.
class FakeChecker : public StatementSignatureChecker {
 public:
  // The verdict the fake gives, whatever the bytes.
  bool answer = true;
  // Mutable because the check is const; counts how often the signature was asked about.
  mutable int calls = 0;
  // The last signed bytes passed in, to compare with the statement's text before its signature
  // line.
  mutable std::string bytesSeen;

  // The signature argument is ignored; only the bytes and the number of calls are kept.
  bool SignedByReleaseKey(std::string_view signedBytes, const EcSignature&) const override {
    ++calls;
    bytesSeen = std::string(signedBytes);
    return answer;
  }
};

// The cases pin the order of the checks. A malformed text never reaches the signature check. A
// missing signature wins over any version or floor. The floor is looked at only after the answer
// matches, and only when no installed version is given.
TEST(CheckReleaseStatement, AcceptsOnlyASignedStatementForThisUpdate) {
  struct Case {
    const char* name;
    std::string statement;
    bool signedByKey;
    // The application key, the version answer and the installed version, all as text.
    std::wstring app, answer, installed;
    StatementVerdict verdict;
    FileVersionRead floor = kNoInstalledFile;  // what the installed executable's version came to
  };
  // A floor whose version read as a.b.c.
  auto at = [](int32_t a, int32_t b, int32_t c) {
    return FileVersionRead{FileVersionState::Version, {a, b, c}};
  };
  // An executable that is present but whose version could not be read; it matters only when no
  // installed version is given.
  const FileVersionRead unreadable{FileVersionState::Unreadable, {}};
  // Treated like no executable: it sets no floor.
  const FileVersionRead noResource{FileVersionState::NoResource, {}};
  // Still passes the fake signature check, which accepts any bytes; its 2.1.0 is older than
  // kGood's 2.2.0.
  const std::string older = WithValue("version", "2.1.0");
  using V = StatementVerdict;
  // The answer is read loosely: quotes, CR LF, a fourth component, leading zeros and blanks, and
  // line breaks for dots still give 2.2.0, yet a trailing blank, two components or an empty answer
  // do not. An unusable installed version counts as NotNewer unless its major alone shows it
  // older, as "1" does.
  const Case cases[] = {
      {"the update", kGood, true, L"VESK", L"2.2.0", L"2.1.4", V::Accepted},
      {"no installed version: no comparison", kGood, true, L"VESK", L"2.2.0", L"", V::Accepted},
      {"malformed", kGood + "x", true, L"VESK", L"2.2.0", L"2.1.4", V::Malformed},
      {"not signed by a release key", kGood, false, L"VESK", L"2.2.0", L"2.1.4", V::NotSigned},
      // The application key, exactly.
      {"key in other case", kGood, true, L"vesk", L"2.2.0", L"2.1.4", V::OtherApplication},
      {"longer key", kGood, true, L"VESK2", L"2.2.0", L"2.1.4", V::OtherApplication},
      {"shorter key", kGood, true, L"VES", L"2.2.0", L"2.1.4", V::OtherApplication},
      {"for another application", WithValue("app", "OTHER"), true, L"VESK", L"2.2.0", L"2.1.4",
       V::OtherApplication},
      // The answer, read as the comparison reads it.
      {"older release replayed under a newer answer", older, true, L"VESK", L"2.2.0", L"2.1.4",
       V::OtherVersion},
      {"answer names another patch", kGood, true, L"VESK", L"2.2.1", L"2.1.4", V::OtherVersion},
      {"answer names another major", kGood, true, L"VESK", L"3.2.0", L"2.1.4", V::OtherVersion},
      {"answer of two components", kGood, true, L"VESK", L"2.2", L"2.1.4", V::OtherVersion},
      {"empty answer", kGood, true, L"VESK", L"", L"", V::OtherVersion},
      {"answer with a trailing blank", kGood, true, L"VESK", L"2.2.0 ", L"2.1.4", V::OtherVersion},
      {"HTML answer", kGood, true, L"VESK", L"<html>2.2.0</html>", L"", V::OtherVersion},
      {"answer quoted, with CR LF", kGood, true, L"VESK", L"\"2.2.0\"\r\n", L"2.1.4", V::Accepted},
      {"answer with a fourth component", kGood, true, L"VESK", L"2.2.0.7", L"2.1.4", V::Accepted},
      {"answer with leading zeros and blanks", kGood, true, L"VESK", L" 02.002.0", L"2.1.4",
       V::Accepted},
      {"answer in hexadecimal", kGood, true, L"VESK", L"$2.0x2.0", L"2.1.4", V::Accepted},
      {"answer with line breaks for dots", kGood, true, L"VESK", L"2\n2\n0", L"2.1.4", V::Accepted},
      // Newer than what is installed.
      {"same as installed", kGood, true, L"VESK", L"2.2.0", L"2.2.0", V::NotNewer},
      {"older than installed", kGood, true, L"VESK", L"2.2.0", L"2.3.0", V::NotNewer},
      {"installed version not a number", kGood, true, L"VESK", L"2.2.0", L"abc", V::NotNewer},
      {"installed version too short to compare", kGood, true, L"VESK", L"2.2.0", L"2.2",
       V::NotNewer},
      {"installed major alone is older", kGood, true, L"VESK", L"2.2.0", L"1", V::Accepted},
      // No version given: the installed executable's own version is the floor.
      {"no version given, the floor older", kGood, true, L"VESK", L"2.2.0", L"", V::Accepted,
       at(2, 1, 9)},
      {"no version given, the floor older in major, newer after it", kGood, true, L"VESK", L"2.2.0",
       L"", V::Accepted, at(1, 9, 9)},
      {"no version given, the floor the same: a repair", kGood, true, L"VESK", L"2.2.0", L"",
       V::Accepted, at(2, 2, 0)},
      {"no version given, the floor newer in patch", kGood, true, L"VESK", L"2.2.0", L"",
       V::BelowFloor, at(2, 2, 1)},
      {"no version given, the floor newer in major", kGood, true, L"VESK", L"2.2.0", L"",
       V::BelowFloor, at(3, 0, 0)},
      {"no version given, a forged answer naming an older signed release", older, true, L"VESK",
       L"2.1.0", L"", V::BelowFloor, at(2, 2, 0)},
      {"no version given, the floor after the signature", kGood, false, L"VESK", L"2.2.0", L"",
       V::NotSigned, at(3, 0, 0)},
      {"no version given, the floor after the answer", kGood, true, L"VESK", L"2.2.1", L"",
       V::OtherVersion, at(3, 0, 0)},
      // Only no executable or one without a version resource sets no floor; one that is there
      // but could not be read refuses even a newer release, after the signature.
      {"no version given, no executable", older, true, L"VESK", L"2.1.0", L"", V::Accepted},
      {"no version given, no version resource: an older signed release", older, true, L"VESK",
       L"2.1.0", L"", V::Accepted, noResource},
      {"no version given, the executable unreadable: an older signed release", older, true, L"VESK",
       L"2.1.0", L"", V::FloorUnreadable, unreadable},
      {"no version given, the executable unreadable: a newer one", kGood, true, L"VESK", L"2.2.0",
       L"", V::FloorUnreadable, unreadable},
      {"no version given, the executable unreadable, not signed", kGood, false, L"VESK", L"2.2.0",
       L"", V::NotSigned, unreadable},
      // A version given is the one compared with; the floor is not looked at.
      {"a version given, the executable unreadable", kGood, true, L"VESK", L"2.2.0", L"2.1.4",
       V::Accepted, unreadable},
      {"a version given, a higher floor", kGood, true, L"VESK", L"2.2.0", L"2.1.4", V::Accepted,
       at(9, 9, 9)},
      {"a version given, the same version, a lower floor", kGood, true, L"VESK", L"2.2.0", L"2.2.0",
       V::NotNewer, at(1, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChecker checker;
    checker.answer = c.signedByKey;
    const StatementCheck check =
        CheckReleaseStatement(c.statement, checker, c.app, c.answer, c.installed, c.floor);
    EXPECT_EQ(check.verdict, c.verdict);
    // Only an accepted check carries the expected size and digest, both taken from the statement.
    if (c.verdict == V::Accepted) {
      EXPECT_EQ(check.expected.size, 67108864u);
      EXPECT_EQ(LowerHex(check.expected.sha256), kDigestHex);
    }
    // Besides the call count, the signature check must see exactly the text before "signature ";
    // for kGood that is kSigned.
    if (c.verdict == V::Malformed) {
      EXPECT_EQ(checker.calls, 0) << "an undecodable statement reached the signature check";
    } else {
      EXPECT_EQ(checker.calls, 1);
      EXPECT_EQ(checker.bytesSeen, c.statement.substr(0, c.statement.find("signature ")));
    }
  }
}

TEST(CheckReleaseStatement, AnUnsignedStatementSaysNothing) {
  // Wrong in every other way too: the verdict must still be about the signature.
  FakeChecker checker;
  // The signature check says no, so none of the other mismatches may be reported instead.
  checker.answer = false;
  const StatementCheck check =
      CheckReleaseStatement(WithValue("app", "OTHER"), checker, L"VESK", L"9.9.9", L"10.0.0",
                            {FileVersionState::Version, {10, 0, 0}});
  EXPECT_EQ(check.verdict, StatementVerdict::NotSigned);
  // Nothing from an unsigned statement is handed out: the expected size stays 0.
  EXPECT_EQ(check.expected.size, 0u);
}

}  // namespace
