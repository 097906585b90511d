#include "update/signature_format.h"

#include <array>
#include <cstring>
#include <string>

#include "base/ascii.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";

// DER content of the two object identifiers a P-256 key must name.
constexpr uint8_t kIdEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Order of the P-256 group.
constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical base64 with CR and LF ignored: length a multiple of 4, '=' only as the last one
// or two characters, and the bits that padding leaves over all zero.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  if (chars.empty() || chars.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (chars.back() == '=') ++padding;
  if (padding == 1 && chars[chars.size() - 2] == '=') ++padding;

  std::string out;
  out.reserve(chars.size() / 4 * 3);
  const size_t dataChars = chars.size() - padding;
  uint32_t bits = 0;
  int bitCount = 0;
  for (size_t i = 0; i < dataChars; ++i) {
    const int value = Base64Value(chars[i]);
    if (value < 0) return std::nullopt;  // includes '=' before the end
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
    }
  }
  // Leftover bits (2 with "==", 4 with "=") must be zero, or two texts would give one key.
  if ((bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
  return out;
}

// Reads one DER element of the expected tag from the front of `in` and moves past it.
// Lengths: short form below 0x80, else 0x81/0x82 with the fewest bytes; no indefinite form.
std::optional<std::string_view> ReadElement(std::string_view& in, uint8_t tag) {
  if (in.size() < 2 || static_cast<uint8_t>(in[0]) != tag) return std::nullopt;
  const uint8_t first = static_cast<uint8_t>(in[1]);
  size_t length = 0;
  size_t header = 2;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x81) {
    if (in.size() < 3) return std::nullopt;
    length = static_cast<uint8_t>(in[2]);
    if (length < 0x80) return std::nullopt;
    header = 3;
  } else if (first == 0x82) {
    if (in.size() < 4) return std::nullopt;
    length = static_cast<size_t>(static_cast<uint8_t>(in[2])) << 8 | static_cast<uint8_t>(in[3]);
    if (length < 0x100) return std::nullopt;
    header = 4;
  } else {
    return std::nullopt;  // indefinite, or longer than anything we accept
  }
  if (in.size() - header < length) return std::nullopt;
  std::string_view content = in.substr(header, length);
  in.remove_prefix(header + length);
  return content;
}

bool Equals(std::string_view bytes, const uint8_t* expected, size_t size) {
  return bytes.size() == size && std::memcmp(bytes.data(), expected, size) == 0;
}

// A minimal non-negative INTEGER with 1 <= value < n, left-padded into 32 bytes.
bool ReadScalar(std::string_view& in, uint8_t* out32) {
  std::optional<std::string_view> content = ReadElement(in, kTagInteger);
  if (!content || content->empty()) return false;
  std::string_view value = *content;
  if (static_cast<uint8_t>(value[0]) & 0x80) return false;  // negative
  if (value[0] == 0) {
    if (value.size() == 1) return false;                         // zero
    if (!(static_cast<uint8_t>(value[1]) & 0x80)) return false;  // needless leading zero
    value.remove_prefix(1);
  }
  if (value.size() > 32) return false;
  std::memset(out32, 0, 32);
  std::memcpy(out32 + 32 - value.size(), value.data(), value.size());
  return std::memcmp(out32, kOrder, 32) < 0;
}

// P-256's field arithmetic, just enough to test the curve equation: 256-bit numbers as eight
// 32-bit limbs, least significant first (no 128-bit type on every target).
using Limbs = std::array<uint32_t, 8>;

Limbs FromBigEndian(const uint8_t* bytes) {
  Limbs out{};
  for (size_t i = 0; i < 8; ++i) {
    const uint8_t* word = bytes + 4 * (7 - i);
    out[i] = uint32_t{word[0]} << 24 | uint32_t{word[1]} << 16 | uint32_t{word[2]} << 8 | word[3];
  }
  return out;
}

// The field prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1 and the curve's b.
constexpr uint8_t kPrimeBytes[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kCurveB[32] = {0x5A, 0xC6, 0x35, 0xD8, 0xAA, 0x3A, 0x93, 0xE7, 0xB3, 0xEB, 0xBD,
                                 0x55, 0x76, 0x98, 0x86, 0xBC, 0x65, 0x1D, 0x06, 0xB0, 0xCC, 0x53,
                                 0xB0, 0xF6, 0x3B, 0xCE, 0x3C, 0x3E, 0x27, 0xD2, 0x60, 0x4B};

bool Less(const Limbs& a, const Limbs& b) {
  for (size_t i = 8; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a + b or a - b in place, returning the carry or borrow out of the top limb.
uint32_t AddTo(Limbs& a, const Limbs& b) {
  uint64_t carry = 0;
  for (size_t i = 0; i < 8; ++i) {
    carry += uint64_t{a[i]} + b[i];
    a[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  return static_cast<uint32_t>(carry);
}
uint32_t SubtractFrom(Limbs& a, const Limbs& b) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < 8; ++i) {
    const uint64_t difference = uint64_t{a[i]} - b[i] - borrow;
    a[i] = static_cast<uint32_t>(difference);
    borrow = difference >> 63;
  }
  return static_cast<uint32_t>(borrow);
}

// Each for operands below p, giving a result below p.
Limbs AddMod(Limbs a, const Limbs& b, const Limbs& p) {
  if (AddTo(a, b) || !Less(a, p)) SubtractFrom(a, p);
  return a;
}
Limbs SubtractMod(Limbs a, const Limbs& b, const Limbs& p) {
  if (SubtractFrom(a, b)) AddTo(a, p);
  return a;
}
// Double and add from the top bit of b: slow, and plenty for a check of a few keys.
Limbs MultiplyMod(const Limbs& a, const Limbs& b, const Limbs& p) {
  Limbs r{};
  for (size_t bit = 256; bit-- > 0;) {
    r = AddMod(r, r, p);
    if (b[bit / 32] >> (bit % 32) & 1) r = AddMod(r, a, p);
  }
  return r;
}

// DecodePublicKeyPem's work; `point` is set from the DER before the curve is checked.
PublicKeyFault Decode(std::string_view pem, EcPoint& point) {
  if (pem.substr(0, kBegin.size()) != kBegin) return PublicKeyFault::Armor;
  pem.remove_prefix(kBegin.size());
  if (pem.substr(0, 2) == "\r\n") {
    pem.remove_prefix(2);
  } else if (pem.substr(0, 1) == "\n") {
    pem.remove_prefix(1);
  } else {
    return PublicKeyFault::Armor;
  }
  // The END line starts a line; after it only whitespace may follow.
  const size_t end = pem.find(kEnd);
  if (end == std::string_view::npos || end == 0 || pem[end - 1] != '\n')
    return PublicKeyFault::Armor;
  for (char c : pem.substr(end + kEnd.size())) {
    if (!IsSpaceTabOrLineBreak(c)) return PublicKeyFault::Armor;
  }
  std::optional<std::string> der = DecodeBase64(pem.substr(0, end));
  if (!der) return PublicKeyFault::Armor;

  std::string_view in = *der;
  std::optional<std::string_view> spki = ReadElement(in, kTagSequence);
  if (!spki || !in.empty()) return PublicKeyFault::NotP256Key;
  std::optional<std::string_view> algorithm = ReadElement(*spki, kTagSequence);
  if (!algorithm) return PublicKeyFault::NotP256Key;
  std::optional<std::string_view> keyType = ReadElement(*algorithm, kTagOid);
  std::optional<std::string_view> curve = keyType ? ReadElement(*algorithm, kTagOid) : std::nullopt;
  if (!curve || !algorithm->empty()) return PublicKeyFault::NotP256Key;
  if (!Equals(*keyType, kIdEcPublicKey, sizeof kIdEcPublicKey) ||
      !Equals(*curve, kPrime256v1, sizeof kPrime256v1)) {
    return PublicKeyFault::NotP256Key;
  }
  std::optional<std::string_view> bits = ReadElement(*spki, kTagBitString);
  if (!bits || !spki->empty()) return PublicKeyFault::NotP256Key;
  // No unused bits, then the uncompressed point.
  if (bits->size() != 2 + 64 || (*bits)[0] != 0 || (*bits)[1] != 0x04)
    return PublicKeyFault::NotP256Key;
  std::memcpy(point.data(), bits->data() + 2, point.size());
  return IsOnP256(point) ? PublicKeyFault::None : PublicKeyFault::PointNotOnCurve;
}

}  // namespace

bool IsOnP256(const EcPoint& point) {
  const Limbs p = FromBigEndian(kPrimeBytes);
  const Limbs x = FromBigEndian(point.data());
  const Limbs y = FromBigEndian(point.data() + 32);
  if (!Less(x, p) || !Less(y, p)) return false;
  // y^2 = x^3 - 3x + b
  const Limbs threeX = AddMod(AddMod(x, x, p), x, p);
  const Limbs right = AddMod(SubtractMod(MultiplyMod(MultiplyMod(x, x, p), x, p), threeX, p),
                             FromBigEndian(kCurveB), p);
  return MultiplyMod(y, y, p) == right;
}

std::optional<EcPoint> DecodePublicKeyPem(std::string_view pem) {
  EcPoint point{};
  if (Decode(pem, point) != PublicKeyFault::None) return std::nullopt;
  return point;
}

PublicKeyFault PublicKeyPemFault(std::string_view pem) {
  EcPoint point{};
  return Decode(pem, point);
}

std::string PublicKeysPemFault(std::string_view pem) {
  // Block by block as DecodePublicKeysPem goes, to say which one is wrong.
  size_t blocks = 0;
  for (;;) {
    while (!pem.empty() && IsSpaceTabOrLineBreak(pem.front())) pem.remove_prefix(1);
    if (pem.empty()) break;
    if (pem.substr(0, kBegin.size()) != kBegin) {
      return blocks == 0 ? std::string("text before block 1")
                         : "text after block " + std::to_string(blocks);
    }
    const size_t end = pem.find(kEnd);
    if (end == std::string_view::npos)
      return "block " + std::to_string(blocks + 1) + ": no END line";
    const std::string_view block = pem.substr(0, end + kEnd.size());
    const std::string where = "block " + std::to_string(++blocks) + ": ";
    switch (PublicKeyPemFault(block)) {
      case PublicKeyFault::None: break;
      case PublicKeyFault::PointNotOnCurve:
        return where +
               "its point is not on the P-256 curve (a damaged key: CNG would refuse it when "
               "the updater imports it, and no statement could ever be verified)";
      case PublicKeyFault::NotP256Key:
        return where +
               "not an ECDSA P-256 public key in SubjectPublicKeyInfo form (an RSA or a "
               "P-384 key is not; tools/release/make-release-key.sh makes one that is)";
      case PublicKeyFault::Armor:
        return where +
               "damaged base64 (only the standard alphabet and canonical padding, between "
               "the BEGIN and END lines)";
    }
    pem.remove_prefix(block.size());
  }
  if (blocks == 0) return "no \"PUBLIC KEY\" block";
  if (blocks > kMaxPublicKeys) {
    return std::to_string(blocks) + " keys: a build carries at most " +
           std::to_string(kMaxPublicKeys) + " (block " + std::to_string(kMaxPublicKeys + 1) +
           " is one too many)";
  }
  return {};
}

std::optional<std::vector<EcPoint>> DecodePublicKeysPem(std::string_view pem) {
  auto skipWhitespace = [&pem] {
    while (!pem.empty() && IsSpaceTabOrLineBreak(pem.front())) pem.remove_prefix(1);
  };
  std::vector<EcPoint> keys;
  skipWhitespace();
  while (!pem.empty()) {
    if (keys.size() == kMaxPublicKeys) return std::nullopt;
    // One block ends at the first END line; DecodePublicKeyPem checks everything inside it.
    const size_t end = pem.find(kEnd);
    if (end == std::string_view::npos) return std::nullopt;
    const size_t blockSize = end + kEnd.size();
    std::optional<EcPoint> key = DecodePublicKeyPem(pem.substr(0, blockSize));
    if (!key) return std::nullopt;
    keys.push_back(*key);
    pem.remove_prefix(blockSize);
    skipWhitespace();
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

std::optional<std::string> DecodeBase64Line(std::string_view text) {
  // DecodeBase64 skips line breaks, which a one-line value must not hold.
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return DecodeBase64(text);
}

std::optional<EcSignature> DecodeDerSignature(std::string_view der) {
  if (der.size() > kMaxSignatureBytes) return std::nullopt;
  std::optional<std::string_view> body = ReadElement(der, kTagSequence);
  if (!body || !der.empty()) return std::nullopt;
  EcSignature signature;
  if (!ReadScalar(*body, signature.data()) || !ReadScalar(*body, signature.data() + 32) ||
      !body->empty()) {
    return std::nullopt;
  }
  return signature;
}
