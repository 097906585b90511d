#pragma once
// Stands in for SHA-256 where the code under test only compares digests: a digest of the
// bytes that differs for every fixture the tests use.
#include <cstdint>
#include <string>

#include "update/signature_format.h"

inline Sha256Digest FakeDigest(const std::string& bytes) {
  Sha256Digest digest{};
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < digest.size(); ++i) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    h = (h ^ i) * 1099511628211ull;
    digest[i] = static_cast<uint8_t>(h >> 56);
  }
  return digest;
}
