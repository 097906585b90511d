#include "update/signature_format.h"

#include <cstring>
#include <string>

#include "update/ascii.h"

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

}  // namespace

std::optional<EcPoint> DecodePublicKeyPem(std::string_view pem) {
  if (pem.substr(0, kBegin.size()) != kBegin) return std::nullopt;
  pem.remove_prefix(kBegin.size());
  if (pem.substr(0, 2) == "\r\n") {
    pem.remove_prefix(2);
  } else if (pem.substr(0, 1) == "\n") {
    pem.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  // The END line starts a line; after it only whitespace may follow.
  const size_t end = pem.find(kEnd);
  if (end == std::string_view::npos || end == 0 || pem[end - 1] != '\n') return std::nullopt;
  for (char c : pem.substr(end + kEnd.size())) {
    if (!IsSpaceTabOrLineBreak(c)) return std::nullopt;
  }
  std::optional<std::string> der = DecodeBase64(pem.substr(0, end));
  if (!der) return std::nullopt;

  std::string_view in = *der;
  std::optional<std::string_view> spki = ReadElement(in, kTagSequence);
  if (!spki || !in.empty()) return std::nullopt;
  std::optional<std::string_view> algorithm = ReadElement(*spki, kTagSequence);
  if (!algorithm) return std::nullopt;
  std::optional<std::string_view> keyType = ReadElement(*algorithm, kTagOid);
  std::optional<std::string_view> curve = keyType ? ReadElement(*algorithm, kTagOid) : std::nullopt;
  if (!curve || !algorithm->empty()) return std::nullopt;
  if (!Equals(*keyType, kIdEcPublicKey, sizeof kIdEcPublicKey) ||
      !Equals(*curve, kPrime256v1, sizeof kPrime256v1)) {
    return std::nullopt;
  }
  std::optional<std::string_view> bits = ReadElement(*spki, kTagBitString);
  if (!bits || !spki->empty()) return std::nullopt;
  // No unused bits, then the uncompressed point.
  if (bits->size() != 2 + 64 || (*bits)[0] != 0 || (*bits)[1] != 0x04) return std::nullopt;
  EcPoint point;
  std::memcpy(point.data(), bits->data() + 2, point.size());
  return point;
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
