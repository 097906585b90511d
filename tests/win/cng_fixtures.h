#pragma once
// The keys the CNG tests share (cng_crypto_test.cpp, cng_statement_checker_test.cpp), made with
// openssl from throwaway P-256 keys (the private halves were not kept):
//   openssl dgst -sha256 -sign key-a.pem -out data.sig data
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "update/signature_format.h"

inline constexpr char kKeyA[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEn2EGTbHm6N8oOwVBzm7J+Zo5ywMO\n"
    "VfuoMKhOcFdc6oEC2IwYvlsUMFyqJDa4BezguoBs9QQ615p33lIg7EhDwQ==\n"
    "-----END PUBLIC KEY-----\n";
inline constexpr char kKeyB[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEE8wawFP/68OscqcwOeWEVM5X8Por\n"
    "NA8nDleNQD4knDBBlqY35gHt+DtuefkGCbogCXfUCJVUR4jPdVgSo3Q7XQ==\n"
    "-----END PUBLIC KEY-----\n";

// SHA-256 of kSmall (release_fixtures.h), as sha256sum gives it.
inline constexpr char kSmallDigest[] =
    "bffcb58e37768bbf82565458dec5bd2fe19c6d7b9771f5b84e53b0ac0f7e2561";

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

inline EcPoint Key(const char* pem) {
  std::optional<EcPoint> key = DecodePublicKeyPem(pem);
  EXPECT_TRUE(key);
  return key.value_or(EcPoint{});
}
