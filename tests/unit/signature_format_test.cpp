// Tests of src/update/signature_format.cpp.
#include "update/signature_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hex.h"

// Fixtures made with openssl from a throwaway P-256 key (the private half was not kept):
//   openssl ec -in key.pem -pubout                   -> kKeyPem
//   openssl ec -pubin -in pub.pem -text              -> kKeyPointHex
//   openssl dgst -sha256 -sign key.pem small.bin     -> the signatures in kOpensslSignatures

namespace {

// A public key armored at 64 characters a line; Armor(kGoodSpki) must rebuild it byte for byte.
constexpr char kKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEn2EGTbHm6N8oOwVBzm7J+Zo5ywMO\n"
    "VfuoMKhOcFdc6oEC2IwYvlsUMFyqJDa4BezguoBs9QQ615p33lIg7EhDwQ==\n"
    "-----END PUBLIC KEY-----\n";

// X then Y of the same key, as openssl prints it after the 04 prefix.
constexpr char kKeyPointHex[] =
    "9f61064db1e6e8df283b0541ce6ec9f99a39cb030e55fba830a84e70575cea81"
    "02d88c18be5b14305caa2436b805ece0ba806cf5043ad79a77de5220ec4843c1";

// Used as n in the range checks on signatures, where r and s must each lie in 1..n-1.
constexpr char kOrderHex[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Turns each pair of hex digits into one byte, so "2a86" becomes 0x2a 0x86. A trailing odd digit
// is dropped, and a pair that is not hex makes std::stoi throw.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A DER element with a minimal length, for building variants of the key.
std::string Tlv(uint8_t tag, const std::string& content) {
  // The tag byte comes first. The length follows in the shortest DER form for n below 65536, and
  // then the content.
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  // Short form for 0..127: the SPKI's outer content of 89 bytes gets the single length byte 0x59.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x100) {
    out += "\x81";
    out.push_back(static_cast<char>(n));
  } else {
    out += "\x82";
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  }
  return out + content;
}

// These hold only the OID content bytes; Tlv(0x06, ...) adds the tag and the length.
const std::string kEcPublicKeyOid = FromHex("2a8648ce3d0201");
const std::string kPrime256v1Oid = FromHex("2a8648ce3d030107");
const std::string kPoint = FromHex(kKeyPointHex);

// Builds SEQUENCE { SEQUENCE { OID, OID }, BIT STRING } with each part given by the caller, so a
// case can swap OIDs or damage the point while the DER stays well formed.
std::string Spki(const std::string& keyOid, const std::string& curveOid,
                 const std::string& bitString) {
  return Tlv(0x30, Tlv(0x30, Tlv(0x06, keyOid) + Tlv(0x06, curveOid)) + Tlv(0x03, bitString));
}
// The bit string holds 66 bytes: zero unused bits, the 0x04 prefix of an uncompressed point, then
// X and Y of 32 bytes each. With its OIDs the whole SPKI comes to 91 bytes, of which 89 are outer
// content.
const std::string kGoodSpki =
    Spki(kEcPublicKeyOid, kPrime256v1Oid, std::string("\0\x04", 2) + kPoint);

// Standard Base64 with '=' padding. Every 3 input bytes become 4 characters, and a short last
// group is padded, so "M" (0x4D) gives group 0x4D0000, which becomes "TQ==".
std::string Base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(alphabet[group >> 18 & 63]);
    out.push_back(alphabet[group >> 12 & 63]);
    // A missing second or third input byte leaves zero in the group, and its character is written
    // as '='.
    out.push_back(i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? alphabet[group & 63] : '=');
  }
  return out;
}

// PEM as openssl writes it: 64 characters a line.
std::string Armor(const std::string& der) {
  // 91 bytes make 31 groups, or 124 characters, split into lines of 64 and 60 that end in "wQ==",
  // which is exactly kKeyPem's body.
  const std::string body = Base64(der);
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END PUBLIC KEY-----\n";
}

// Replaces the first match only. A pattern that is missing fails the calling test and returns the
// text unchanged, so a typo cannot quietly turn into a good key that passes.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Replaces every occurrence of one character by a string; the tests use it to turn '\n' into
// "\r\n".
std::string ReplaceAll(const std::string& text, char from, const std::string& to) {
  std::string out;
  for (char c : text) out += c == from ? to : std::string(1, c);
  return out;
}

TEST(PublicKeyPem, DecodesTheOpensslKeyToItsPoint) {
  // The test's own encoder reproduces openssl's text, so the DER variants below differ
  // from a good key only where they mean to.
  ASSERT_EQ(Armor(kGoodSpki), kKeyPem);
  // LowerHex writes the 64 point bytes as 128 characters, X first, matching kKeyPointHex.
  std::optional<EcPoint> point = DecodePublicKeyPem(kKeyPem);
  ASSERT_TRUE(point);
  EXPECT_EQ(LowerHex(*point), kKeyPointHex);
}

// The decoder tolerates CRLF, a missing final newline, whitespace after END, and any line lengths
// or blank lines inside the body.
TEST(PublicKeyPem, AcceptsHarmlessLayoutVariants) {
  const std::string pem = kKeyPem;
  const std::string body = Base64(kGoodSpki);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"CRLF line breaks", ReplaceAll(pem, '\n', "\r\n")},
      {"no newline at the end", pem.substr(0, pem.size() - 1)},
      {"whitespace after END", pem + " \t\r\n\n  "},
      {"body on one line", "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----"},
      {"short lines", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 5) + "\n\n" +
                          body.substr(5, 30) + "\r\n" + body.substr(35) +
                          "\n-----END PUBLIC KEY-----\n"},
  };
  for (const auto& [name, text] : cases) {
    std::optional<EcPoint> point = DecodePublicKeyPem(text);
    ASSERT_TRUE(point) << name;
    EXPECT_EQ(LowerHex(*point), kKeyPointHex) << name;
  }
}

// The label must be exactly PUBLIC KEY in upper case on both BEGIN and END. Whitespace before
// BEGIN is refused while whitespace after END is accepted. The body allows only the standard
// alphabet and line breaks, with exact padding and zero pad bits: "wR==" sets bits that "wQ=="
// leaves clear.
TEST(PublicKeyPem, RejectsBadArmorAndBase64) {
  const std::string pem = kKeyPem;
  // This is kKeyPem's second body line; the "line cut" case keeps only its first 20 characters.
  const std::string lastLine = "VfuoMKhOcFdc6oEC2IwYvlsUMFyqJDa4BezguoBs9QQ615p33lIg7EhDwQ==";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"private key label",
       Replace(Replace(pem, "BEGIN PUBLIC", "BEGIN PRIVATE"), "END PUBLIC", "END PRIVATE")},
      {"EC label",
       Replace(Replace(pem, "BEGIN PUBLIC", "BEGIN EC PUBLIC"), "END PUBLIC", "END EC PUBLIC")},
      {"END label differs", Replace(pem, "END PUBLIC KEY", "END PRIVATE KEY")},
      {"lower-case label", Replace(pem, "BEGIN PUBLIC KEY", "BEGIN public KEY")},
      {"no END line", pem.substr(0, pem.find("-----END"))},
      {"text before BEGIN", "key:\n" + pem},
      {"blank before BEGIN", " " + pem},
      {"text after END", pem + "x"},
      {"text on the END line", Replace(pem, "END PUBLIC KEY-----", "END PUBLIC KEY----- x")},
      {"second key after END", pem + pem},
      {"BEGIN line not ended", Replace(pem, "KEY-----\nMFkw", "KEY-----MFkw")},
      {"END not at a line start", Replace(pem, "==\n-----END", "==-----END")},
      {"header line", Replace(pem, "-----\nMFkw", "-----\nProc-Type: 4,ENCRYPTED\n\nMFkw")},
      {"junk character", Replace(pem, "Zo5y", "Zo*y")},
      {"space in the body", Replace(pem, "Zo5y", "Zo 5y")},
      {"tab in the body", Replace(pem, "MO\n", "MO\t\n")},
      {"NUL in the body", Replace(pem, "Zo5y", std::string("Zo\0y", 4))},
      {"URL-safe alphabet", Replace(pem, "J+Zo", "J-Zo")},
      {"padding removed", Replace(pem, "wQ==", "wQ")},
      {"one pad of two", Replace(pem, "wQ==", "wQ=")},
      {"three pads", Replace(pem, "wQ==", "wQ===")},
      {"pad before data", Replace(pem, "wQ==", "w=Q=")},
      {"pad in the middle", Replace(pem, "MFkw", "MF==MFkw")},
      {"non-zero pad bits", Replace(pem, "wQ==", "wR==")},
      {"extra group after padding", Replace(pem, "wQ==", "wQ==AAAA")},
      {"empty body", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"},
      {"body of line breaks", "-----BEGIN PUBLIC KEY-----\n\n\r\n-----END PUBLIC KEY-----\n"},
      {"line cut", Replace(pem, lastLine, lastLine.substr(0, 20))},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(DecodePublicKeyPem(text)) << name;
  }
}

// Each DER variant is wrapped in good armor by Armor, so only the parsing of the DER can refuse
// it. Lengths must be minimal and exact, the tags and both OIDs must match exactly, and the bit
// string must hold zero unused bits, 0x04, and 64 point bytes.
TEST(PublicKeyPem, RejectsDerThatIsNotAP256Key) {
  const std::string bits = std::string("\0\x04", 2) + kPoint;
  // A compressed point: the 0x03 prefix followed by X alone.
  const std::string compressed = std::string("\0\x03", 2) + kPoint.substr(0, 32);
  // The SPKI without its tag and its one-byte length 0x59. Cases then add their own header: 0x5a
  // and 0x58 are off by one, while 0x81 0x59 and 0x82 0x00 0x59 give the right length in more
  // bytes than needed.
  const std::string noAlgorithmLength = kGoodSpki.substr(2);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"byte after the SEQUENCE", kGoodSpki + std::string(1, '\0')},
      {"byte inside the SEQUENCE",
       Tlv(0x30, Tlv(0x30, Tlv(0x06, kEcPublicKeyOid) + Tlv(0x06, kPrime256v1Oid)) +
                     Tlv(0x03, bits) + std::string("\x05\x00", 2))},
      {"byte after the curve OID",
       Tlv(0x30, Tlv(0x30, Tlv(0x06, kEcPublicKeyOid) + Tlv(0x06, kPrime256v1Oid) +
                               std::string("\x05\x00", 2)) +
                     Tlv(0x03, bits))},
      {"non-minimal outer length", std::string("\x30\x81\x59", 3) + noAlgorithmLength},
      {"two-byte outer length", std::string("\x30\x82\x00\x59", 4) + noAlgorithmLength},
      {"indefinite length", std::string("\x30\x80", 2) + noAlgorithmLength + std::string(2, '\0')},
      {"outer length too long", std::string("\x30\x5a", 2) + noAlgorithmLength},
      {"outer length too short", std::string("\x30\x58", 2) + noAlgorithmLength},
      {"truncated", kGoodSpki.substr(0, kGoodSpki.size() - 1)},
      {"SET instead of SEQUENCE", "\x31" + kGoodSpki.substr(1)},
      {"RSA key OID", Spki(FromHex("2a864886f70d010101"), kPrime256v1Oid, bits)},
      {"ECDH-only key OID", Spki(FromHex("2b8104010c"), kPrime256v1Oid, bits)},
      {"P-384 curve", Spki(kEcPublicKeyOid, FromHex("2b81040022"), bits)},
      {"neighbouring curve OID", Spki(kEcPublicKeyOid, FromHex("2a8648ce3d030106"), bits)},
      {"curve OID with a trailing arc", Spki(kEcPublicKeyOid, kPrime256v1Oid + "\x01", bits)},
      {"curve missing", Tlv(0x30, Tlv(0x30, Tlv(0x06, kEcPublicKeyOid)) + Tlv(0x03, bits))},
      {"OIDs swapped", Spki(kPrime256v1Oid, kEcPublicKeyOid, bits)},
      {"compressed point", Spki(kEcPublicKeyOid, kPrime256v1Oid, compressed)},
      {"hybrid point prefix",
       Spki(kEcPublicKeyOid, kPrime256v1Oid, std::string("\0\x06", 2) + kPoint)},
      {"unused bits", Spki(kEcPublicKeyOid, kPrime256v1Oid, std::string("\x01\x04", 2) + kPoint)},
      {"point one byte short",
       Spki(kEcPublicKeyOid, kPrime256v1Oid, bits.substr(0, bits.size() - 1))},
      {"point one byte long", Spki(kEcPublicKeyOid, kPrime256v1Oid, bits + "\x01")},
      {"OCTET STRING for the point",
       Tlv(0x30,
           Tlv(0x30, Tlv(0x06, kEcPublicKeyOid) + Tlv(0x06, kPrime256v1Oid)) + Tlv(0x04, bits))},
  };
  for (const auto& [name, der] : cases) {
    EXPECT_FALSE(DecodePublicKeyPem(Armor(der))) << name;
  }
}

// The PEM path, the fault it reports, and IsOnP256 must all agree on each point. Coordinates must
// also be below p, so X or Y equal to p is refused even though p reduces to zero.
TEST(PublicKeyPem, RefusesAPointOffTheCurveAsCngWould) {
  // P-256's base point, and the field prime p.
  const std::string g = FromHex(
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  const std::string p = FromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  std::string yFlipped = kPoint;
  // Flips the lowest bit of Y's last byte.
  yFlipped[63] = static_cast<char>(yFlipped[63] ^ 0x01);
  std::string xFlipped = kPoint;
  // Flips the top bit of X's first byte.
  xFlipped[0] = static_cast<char>(xFlipped[0] ^ 0x80);
  struct Case {
    const char* name;
    std::string point;
    PublicKeyFault fault;
  };
  const Case cases[] = {
      {"the openssl key", kPoint, PublicKeyFault::None},
      {"the base point", g, PublicKeyFault::None},
      {"one bit of Y flipped", yFlipped, PublicKeyFault::PointNotOnCurve},
      {"one bit of X flipped", xFlipped, PublicKeyFault::PointNotOnCurve},
      {"X and Y swapped", kPoint.substr(32) + kPoint.substr(0, 32),
       PublicKeyFault::PointNotOnCurve},
      {"zero point", std::string(64, '\0'), PublicKeyFault::PointNotOnCurve},
      {"X equal to p", p + g.substr(32), PublicKeyFault::PointNotOnCurve},
      {"Y equal to p", g.substr(0, 32) + p, PublicKeyFault::PointNotOnCurve},
      {"all ones", std::string(64, '\xff'), PublicKeyFault::PointNotOnCurve},
  };
  for (const Case& c : cases) {
    const std::string pem =
        Armor(Spki(kEcPublicKeyOid, kPrime256v1Oid, std::string("\0\x04", 2) + c.point));
    EXPECT_EQ(PublicKeyPemFault(pem), c.fault) << c.name;
    EXPECT_EQ(DecodePublicKeyPem(pem).has_value(), c.fault == PublicKeyFault::None) << c.name;
    EcPoint point;
    // Every case point is 64 bytes, which fills the EcPoint exactly.
    std::copy(c.point.begin(), c.point.end(), point.begin());
    EXPECT_EQ(IsOnP256(point), c.fault == PublicKeyFault::None) << c.name;
  }
  // A file with a good key and a damaged one counts for nothing.
  const std::string damaged =
      Armor(Spki(kEcPublicKeyOid, kPrime256v1Oid, std::string("\0\x04", 2) + yFlipped));
  // One refused block makes the whole file refused, even when another block in it is good.
  EXPECT_FALSE(DecodePublicKeysPem(std::string(kKeyPem) + damaged));
}

// The fault is Armor for problems in the text or Base64 layer, including text after END. It is
// NotP256Key for a wrong algorithm or curve OID, while PointNotOnCurve is covered by the test
// above.
TEST(PublicKeyPem, NamesWhatIsWrongWithARefusedBlock) {
  const std::string pem = kKeyPem;
  const std::string bits = std::string("\0\x04", 2) + kPoint;
  const std::pair<std::string, PublicKeyFault> cases[] = {
      {pem, PublicKeyFault::None},
      {Replace(pem, "Zo5y", "Zo*y"), PublicKeyFault::Armor},
      {pem + "x", PublicKeyFault::Armor},
      {Armor(Spki(kEcPublicKeyOid, FromHex("2b81040022"), bits)), PublicKeyFault::NotP256Key},
      {Armor(Spki(FromHex("2a864886f70d010101"), kPrime256v1Oid, bits)),
       PublicKeyFault::NotP256Key},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(PublicKeyPemFault(text), fault) << text;
}

// A second throwaway key, for files that carry several.
constexpr char kOtherKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEE8wawFP/68OscqcwOeWEVM5X8Por\n"
    "NA8nDleNQD4knDBBlqY35gHt+DtuefkGCbogCXfUCJVUR4jPdVgSo3Q7XQ==\n"
    "-----END PUBLIC KEY-----\n";

TEST(PublicKeysPem, ReturnsEveryKeyInOrder) {
  const std::string a = kKeyPem;
  const std::string b = kOtherKeyPem;
  const std::optional<EcPoint> other = DecodePublicKeyPem(b);
  ASSERT_TRUE(other);
  std::string eight;
  // Alternates a and b, starting with a, to make kMaxPublicKeys blocks, so front() is always the
  // first key and index 1 is always the other key.
  for (size_t i = 0; i < kMaxPublicKeys; ++i) eight += i % 2 ? b : a;
  struct Case {
    const char* name;
    std::string text;
    size_t keys;
  };
  const Case cases[] = {
      {"one key", a, 1},
      {"two keys", a + b, 2},
      {"whitespace around and between", " \t\r\n" + a + "\n\n \t" + b + "\r\n ", 2},
      {"CRLF line breaks", ReplaceAll(a + b, '\n', "\r\n"), 2},
      {"blocks on one line", a.substr(0, a.size() - 1) + " " + b, 2},
      {"no newline at the end", a + b.substr(0, b.size() - 1), 2},
      {"the most keys", eight, kMaxPublicKeys},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<EcPoint>> keys = DecodePublicKeysPem(c.text);
    ASSERT_TRUE(keys) << c.name;
    ASSERT_EQ(keys->size(), c.keys) << c.name;
    EXPECT_EQ(LowerHex(keys->front()), kKeyPointHex) << c.name;
    if (c.keys > 1) {
      EXPECT_EQ(keys->at(1), *other) << c.name;
    }
  }
}

// The whole file is refused if it is empty, has any label other than PUBLIC KEY, has text outside
// the blocks, has any bad block, or holds more than kMaxPublicKeys blocks.
TEST(PublicKeysPem, AllOrNothing) {
  const std::string a = kKeyPem;
  const std::string b = kOtherKeyPem;
  // Truncated stand-ins: only their labels matter here. The labels are put together so that
  // no file of the repository looks like it holds a private key.
  const std::string privateLabel = std::string("PRIVATE") + " KEY-----\n";
  const std::string privateKey = "-----BEGIN " + privateLabel +
                                 "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
                                 "-----END " +
                                 privateLabel;
  const std::string encrypted = "-----BEGIN ENCRYPTED " + privateLabel +
                                "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAg\n"
                                "-----END ENCRYPTED " +
                                privateLabel;
  std::string nine;
  // Makes kMaxPublicKeys + 1 copies of the same key, one more block than ReturnsEveryKeyInOrder
  // accepts.
  for (size_t i = 0; i <= kMaxPublicKeys; ++i) nine += a;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"whitespace only", " \r\n\t"},
      {"a private key", privateKey},
      {"a public key and a private key", a + privateKey},
      {"a private key and a public key", privateKey + a},
      {"an encrypted private key after the keys", a + b + encrypted},
      {"a bad second key", a + Replace(b, "E8wa", "E8w*")},
      {"a second key without its END", a + b.substr(0, b.find("-----END"))},
      {"text between the keys", a + "next:\n" + b},
      {"text before the keys", "keys\n" + a},
      {"text after the keys", a + b + "."},
      {"a certificate after the key",
       a + "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
      {"one key too many", nine},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(DecodePublicKeysPem(text)) << name;
  }
}

// The input must be one unbroken padded line, with no whitespace anywhere, the standard alphabet
// only, zero pad bits, and nothing after padding. "+/+/" is 62, 63, 62, 63, whose bits regroup
// into fb ff bf.
TEST(Base64Line, DecodesOnlyTheCanonicalOneLineForm) {
  EXPECT_EQ(DecodeBase64Line("TWFu"), std::optional<std::string>("Man"));
  EXPECT_EQ(DecodeBase64Line("TWE="), std::optional<std::string>("Ma"));
  EXPECT_EQ(DecodeBase64Line("TQ=="), std::optional<std::string>("M"));
  EXPECT_EQ(DecodeBase64Line("+/+/"), std::optional<std::string>("\xfb\xff\xbf"));
  // "TWF=" is refused because F leaves the pad bits 01, so they are not all zero.
  const char* rejected[] = {"",         "TWF",   "TQ",    "TQ=",    "TQ===",
                            "TR==",     "TWF=",  "T=Q=",  "TWFu\n", "TW\nFu",
                            "\r\nTWFu", "TWFu ", " TWFu", "-_-_",   "TWFuTQ==TWFu"};
  for (const char* text : rejected) {
    EXPECT_FALSE(DecodeBase64Line(text)) << testing::PrintToString(std::string(text));
  }
}

// Signatures over one file by the fixture key, chosen for the shapes of r and s.
struct SignatureCase {
  const char* name;
  // The full DER signature in hex; r and s are each the expected 32 bytes in hex.
  const char* der;
  const char* r;
  const char* s;
};
// The outer lengths 0x44, 0x45, 0x46 and 0x43 follow from INTEGER contents of 32 or 33 bytes. The
// 31-byte r is expected back with one 00 byte added in front.
const SignatureCase kOpensslSignatures[] = {
    {"32-byte r and s",
     "304402205baef30ba835f91d90a5a3349e2d431ae63a5ec3a75e2f9734ceb35ec4e93f8d0220796119a7a7154d"
     "b7ac81e4134f57601bbfeee49172ea3a4360e590a9af48eed8",
     "5baef30ba835f91d90a5a3349e2d431ae63a5ec3a75e2f9734ceb35ec4e93f8d",
     "796119a7a7154db7ac81e4134f57601bbfeee49172ea3a4360e590a9af48eed8"},
    {"r with a sign byte",
     "3045022100dc649c6621daf746b2536b3c059bc813d4e52157dd20176cc308f978a3ce6e850220411dc5a6384d"
     "08fdcfc8b7d8719f6c07fea2c1cf77ef332212acfe463eed1745",
     "dc649c6621daf746b2536b3c059bc813d4e52157dd20176cc308f978a3ce6e85",
     "411dc5a6384d08fdcfc8b7d8719f6c07fea2c1cf77ef332212acfe463eed1745"},
    {"both with a sign byte",
     "30460221008e4d887aeb0e45013aed9a667338a68edde000dd7ddc5690fb41a8d20d0e587902210091f55d6f77"
     "568aafbc64f60e6e7af6b666b51173888a41cf3b9c66b8394ac9cc",
     "8e4d887aeb0e45013aed9a667338a68edde000dd7ddc5690fb41a8d20d0e5879",
     "91f55d6f77568aafbc64f60e6e7af6b666b51173888a41cf3b9c66b8394ac9cc"},
    {"31-byte r",
     "3043021f0df847492a48ac5e0acbaded30531a73476857f8e5bd72169470a3d51b059e02204b534f9afbe2e8cd"
     "e375dabbae345a9a671417b5b077c3ce771abc50f01b6551",
     "000df847492a48ac5e0acbaded30531a73476857f8e5bd72169470a3d51b059e",
     "4b534f9afbe2e8cde375dabbae345a9a671417b5b077c3ce771abc50f01b6551"},
};

// Wraps the hex bytes as they are, with no sign byte added, so each case decides whether its
// encoding is minimal.
std::string Integer(const std::string& hex) { return Tlv(0x02, FromHex(hex)); }
std::string Sig(const std::string& rHex, const std::string& sHex) {
  return Tlv(0x30, Integer(rHex) + Integer(sHex));
}

// The output is r then s, each left-padded to 32 bytes with any sign byte removed.
TEST(DerSignature, DecodesOpensslSignaturesToPaddedRAndS) {
  for (const SignatureCase& c : kOpensslSignatures) {
    std::optional<EcSignature> signature = DecodeDerSignature(FromHex(c.der));
    ASSERT_TRUE(signature) << c.name;
    EXPECT_EQ(LowerHex(*signature), std::string(c.r) + c.s) << c.name;
  }
}

// The range ends are 1 and n-1. n-1 needs a 00 sign byte because its top byte is 0xff, and 1 comes
// back as 31 zero bytes followed by 01.
TEST(DerSignature, AcceptsTheEndsOfTheRange) {
  const std::string one(64, '0');
  const std::string nMinus1 = "00ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  std::optional<EcSignature> signature = DecodeDerSignature(Sig("01", nMinus1));
  ASSERT_TRUE(signature);
  EXPECT_EQ(LowerHex(*signature), one.substr(0, 62) + "01" + nMinus1.substr(2));
  signature = DecodeDerSignature(Sig(nMinus1, "01"));
  ASSERT_TRUE(signature);
  EXPECT_EQ(LowerHex(*signature), nMinus1.substr(2) + one.substr(0, 62) + "01");
}

// r or s equal to 0, n, n+1 or 2^256-1 is refused, and so is "01" followed by 32 zero bytes (33
// bytes, 2^256). Negative and non-minimal INTEGERs are refused, as are wrong tags or counts,
// trailing or missing bytes, and input over kMaxSignatureBytes.
TEST(DerSignature, RejectsMalformedAndOutOfRange) {
  const std::string good = FromHex(kOpensslSignatures[0].der);
  const std::string r = "5baef30ba835f91d90a5a3349e2d431ae63a5ec3a75e2f9734ceb35ec4e93f8d";
  const std::string s = "796119a7a7154db7ac81e4134f57601bbfeee49172ea3a4360e590a9af48eed8";
  // n itself, with a 00 sign byte because its top byte 0xff would otherwise make it negative.
  const std::string n = std::string("00") + kOrderHex;
  // The first signature without its 0x30 0x44 header, so cases can give it other outer headers.
  const std::string body = good.substr(2);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"r = 0", Sig("00", s)},
      {"s = 0", Sig(r, "00")},
      {"r = n", Sig(n, s)},
      {"s = n", Sig(r, n)},
      {"s = n + 1", Sig(r, n.substr(0, n.size() - 2) + "52")},
      {"s = 2^256 - 1", Sig(r, "00" + std::string(64, 'f'))},
      {"s longer than 32 bytes", Sig(r, "01" + std::string(64, '0'))},
      {"negative r", Sig("ff" + r.substr(2), s)},
      {"negative s (sign byte dropped)",
       Sig(r, "91f55d6f77568aafbc64f60e6e7af6b666b51173888a41cf3b9c66b8394ac9cc")},
      {"needless leading zero in r", Sig("00" + r, s)},
      {"needless leading zero in small s", Sig(r, "0001")},
      {"two leading zeros", Sig(r, "0000" + s)},
      {"empty INTEGER", Tlv(0x30, Integer(r) + Tlv(0x02, ""))},
      {"s missing", Tlv(0x30, Integer(r))},
      {"third INTEGER", Tlv(0x30, Integer(r) + Integer(s) + Integer("01"))},
      {"byte after the SEQUENCE", good + std::string(1, '\0')},
      {"truncated", good.substr(0, good.size() - 1)},
      {"only the SEQUENCE header", good.substr(0, 2)},
      {"non-minimal SEQUENCE length", std::string("\x30\x81\x44", 3) + body},
      {"indefinite SEQUENCE length", std::string("\x30\x80", 2) + body + std::string(2, '\0')},
      {"non-minimal INTEGER length",
       Tlv(0x30, std::string("\x02\x81\x20", 3) + FromHex(r) + Integer(s))},
      {"SEQUENCE length too long", std::string("\x30\x45", 2) + body},
      {"wrong outer tag", "\x31" + body},
      {"wrong INTEGER tag", Tlv(0x30, Tlv(0x03, FromHex(r)) + Integer(s))},
      {"raw r||s", FromHex(r + s)},
      {"PEM text", "-----BEGIN SIGNATURE-----\n"},
      {"over the size limit", good + std::string(kMaxSignatureBytes + 1 - good.size(), '\0')},
  };
  for (const auto& [name, der] : cases) {
    EXPECT_FALSE(DecodeDerSignature(der)) << name;
  }
}

}  // namespace
