#pragma once
// Bytes as lower-case hex digits, two per byte, for comparing digests, points and
// signatures with the texts tests and statements write them as.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ascii.h"

template <size_t N>
std::string LowerHex(const std::array<uint8_t, N>& bytes) {
  std::string hex;
  hex.reserve(2 * N);
  for (uint8_t b : bytes) {
    hex.push_back(LowerHexDigit(b >> 4u));
    hex.push_back(LowerHexDigit(b));
  }
  return hex;
}
