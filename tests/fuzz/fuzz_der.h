#pragma once
// Canonical encodings the fuzz targets compare accepted inputs with: DER of an ECDSA
// signature from r and s, and standard padded base64.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/signature_format.h"

// A non-negative INTEGER in its one DER form: no leading zero bytes but one that keeps the
// top bit clear.
inline std::string EncodeDerInteger(const uint8_t* value32) {
  size_t start = 0;
  while (start < 31 && value32[start] == 0) ++start;
  std::string content;
  if (value32[start] & 0x80) content.push_back('\0');
  content.append(reinterpret_cast<const char*>(value32) + start, 32 - start);
  return std::string{'\x02', static_cast<char>(content.size())} + content;
}

inline std::string EncodeDerSignature(const EcSignature& signature) {
  const std::string body =
      EncodeDerInteger(signature.data()) + EncodeDerInteger(signature.data() + 32);
  return std::string{'\x30', static_cast<char>(body.size())} + body;  // at most 70 bytes
}

inline std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}
