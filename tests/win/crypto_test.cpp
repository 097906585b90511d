// Release verification with CNG against signatures made by openssl.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform/win_handles.h"

// Fixtures made with openssl from two throwaway P-256 keys (the private halves were not kept):
//   openssl dgst -sha256 -sign key-a.pem -out data.sig data
namespace {

constexpr char kKeyA[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEn2EGTbHm6N8oOwVBzm7J+Zo5ywMO\n"
    "VfuoMKhOcFdc6oEC2IwYvlsUMFyqJDa4BezguoBs9QQ615p33lIg7EhDwQ==\n"
    "-----END PUBLIC KEY-----\n";
constexpr char kKeyB[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEE8wawFP/68OscqcwOeWEVM5X8Por\n"
    "NA8nDleNQD4knDBBlqY35gHt+DtuefkGCbogCXfUCJVUR4jPdVgSo3Q7XQ==\n"
    "-----END PUBLIC KEY-----\n";

// It is 28 bytes long, so sizeof kSmall is 29 with the terminating NUL. That is why the tests use
// sizeof kSmall - 1 for the length and sizeof kSmall - 2 for the last byte (the newline).
constexpr char kSmall[] = "CorvexaVESK release fixture\n";
// Several signatures of kSmall by key A, for the shapes of r and s in DER.
constexpr const char* kSmallSignatures[] = {
    "30450220457eebfcd6d9b94444f7fc69739c0d92f31c851ddf861905b765e1d71f18f78e022100be8a895d72e1eb"
    "cb4915cea9f477343b684d79d0d04c4c64603e988a630696aa",
    "30460221008e4d887aeb0e45013aed9a667338a68edde000dd7ddc5690fb41a8d20d0e587902210091f55d6f7756"
    "8aafbc64f60e6e7af6b666b51173888a41cf3b9c66b8394ac9cc",
    // r is 31 bytes long: CNG must get it left-padded.
    "3043021f0df847492a48ac5e0acbaded30531a73476857f8e5bd72169470a3d51b059e02204b534f9afbe2e8cde3"
    "75dabbae345a9a671417b5b077c3ce771abc50f01b6551",
};
constexpr char kEmptySignature[] =
    "30440220481716a52de747f7c8c3fe3a74e75abcc5f116f12d09236351c325e05f76672502205eef98353eba8db2"
    "12103606e087b392b8511391a841466d76d3b61f3b5f63b0";
// Signature of Pseudorandom(kLargeBytes), several 64 KiB blocks and a partial one.
constexpr size_t kLargeBytes = 3 * 1024 * 1024 + 1234;
constexpr char kLargeSignature[] =
    "3044022017d89ebc310e112da5e7561551869afe6eb60ffcd08d1effafe3f7d3579c6bc8022016bb1daa3945a708"
    "cbb1c2c687f2479897ecf2b738377e7cb31ec3311363b0f8";

// Top byte of a 64-bit LCG, seeded with "VESK": the bytes the large signature was made over.
std::string Pseudorandom(size_t size) {
  std::string out(size, '\0');
  // The large signature was made over this exact byte stream, so the seed, the constants and the
  // top-byte choice below must all stay as they are, or kLargeSignature no longer matches.
  uint64_t state = 0x5645534B;
  for (char& c : out) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  // The input is read two characters at a time. An odd trailing character never forms a pair, so
  // it is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

EcPoint Key(const char* pem) {
  std::optional<EcPoint> key = DecodePublicKeyPem(pem);
  EXPECT_TRUE(key);
  // When decoding fails, the EXPECT records it and a default point is returned. The test then goes
  // on to its own checks instead of stopping.
  return key.value_or(EcPoint{});
}

// The signature is decoded from DER into the fixed form the verifier takes. On failure the bad hex
// goes into the test output and a default signature is returned.
EcSignature Signature(std::string_view hex) {
  std::optional<EcSignature> signature = DecodeDerSignature(FromHex(hex));
  EXPECT_TRUE(signature) << hex;
  return signature.value_or(EcSignature{});
}

// A temporary file with the given bytes, deleted when the handle closes. The file pointer is
// left at the end, so a verifier that does not rewind hashes nothing. Without GENERIC_READ
// in `access` the handle cannot be read.
UniqueFileHandle TempFileWith(const std::string& bytes, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  if (!::GetTempPathW(MAX_PATH + 1, folder) || !::GetTempFileNameW(folder, L"vsk", 0, path)) {
    return UniqueFileHandle();
  }
  // The file is opened with GENERIC_WRITE whatever `access` says, so the bytes can be written;
  // share mode 0 keeps other handles out, and FILE_FLAG_DELETE_ON_CLOSE removes the file when the
  // last handle closes. CREATE_ALWAYS overwrites the empty file that GetTempFileNameW made.
  UniqueFileHandle file(::CreateFileW(path, access | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                      nullptr));
  DWORD written = 0;
  // For empty bytes, WriteFile is skipped and the empty file is returned. A short write counts as
  // a failure, like a failed call.
  if (!file || (!bytes.empty() && (!::WriteFile(file.get(), bytes.data(),
                                                static_cast<DWORD>(bytes.size()), &written,
                                                nullptr) ||
                                   written != bytes.size()))) {
    return UniqueFileHandle();
  }
  return file;
}

// Each helper records its own failure. So a bad fixture shows up as a failed EXPECT, not only as a
// false result.
bool Verify(const std::string& bytes, const char* keyPem, std::string_view signatureHex) {
  UniqueFileHandle file = TempFileWith(bytes);
  EXPECT_TRUE(file);
  return VerifyFileSignature(file.get(), Key(keyPem), Signature(signatureHex));
}

TEST(VerifyFileSignature, AcceptsOpensslSignatures) {
  for (const char* signature : kSmallSignatures) {
    EXPECT_TRUE(Verify(kSmall, kKeyA, signature)) << signature;
  }
  EXPECT_TRUE(Verify("", kKeyA, kEmptySignature));
  EXPECT_TRUE(Verify(Pseudorandom(kLargeBytes), kKeyA, kLargeSignature));
}

TEST(VerifyFileSignature, RejectsChangedFilesAndWrongSignatures) {
  const std::string large = Pseudorandom(kLargeBytes);
  // The bytes are taken by value, so each case gets its own copy. Only the low bit of one byte
  // changes.
  auto flipped = [](std::string bytes, size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  EcSignature swapped = Signature(kSmallSignatures[0]);
  // This moves the first 32 bytes to the end. With 32-byte r and s, as P-256 gives, r and s trade
  // places.
  std::rotate(swapped.begin(), swapped.begin() + 32, swapped.end());
  EcSignature changed = Signature(kSmallSignatures[0]);
  // Byte 40 lies in the second 32-byte half, so only s is changed.
  changed[40] ^= 0x80;

  struct Case {
    const char* name;
    std::string bytes;
    const char* key;
    std::string signatureHex;
  };
  // The large cases cover the sixth block (5 * 65536 + 17 = 327697) and the 1234-byte tail. The
  // cut at 48 * 65536 drops exactly that tail.
  const Case cases[] = {
      {"first byte flipped", flipped(kSmall, 0), kKeyA, kSmallSignatures[0]},
      {"last byte flipped", flipped(kSmall, sizeof kSmall - 2), kKeyA, kSmallSignatures[0]},
      {"byte in a later block flipped", flipped(large, 5 * 65536 + 17), kKeyA, kLargeSignature},
      {"last byte of a large file flipped", flipped(large, kLargeBytes - 1), kKeyA, kLargeSignature},
      {"large file one byte short", large.substr(0, kLargeBytes - 1), kKeyA, kLargeSignature},
      {"large file cut at a block", large.substr(0, 48 * 65536), kKeyA, kLargeSignature},
      {"one byte appended", std::string(kSmall) + '\0', kKeyA, kSmallSignatures[0]},
      {"empty file, signature of another", "", kKeyA, kSmallSignatures[0]},
      {"another key", kSmall, kKeyB, kSmallSignatures[0]},
      {"large file, another key", large, kKeyB, kLargeSignature},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Verify(c.bytes, c.key, c.signatureHex)) << c.name;
  }

  // One handle serves all three calls. The third can pass only if the verifier reads from the
  // start each time, after earlier calls left the file pointer elsewhere.
  UniqueFileHandle file = TempFileWith(kSmall);
  EXPECT_FALSE(VerifyFileSignature(file.get(), Key(kKeyA), swapped)) << "r and s swapped";
  EXPECT_FALSE(VerifyFileSignature(file.get(), Key(kKeyA), changed)) << "s changed";
  EXPECT_TRUE(VerifyFileSignature(file.get(), Key(kKeyA), Signature(kSmallSignatures[0])))
      << "the same handle again, after failures moved its pointer";
}

TEST(VerifyFileSignature, FailsWhenTheFileCannotBeRead) {
  // Passing GENERIC_WRITE alone gives a handle that can write but not read. Hashing it must fail
  // instead of treating the file as empty.
  UniqueFileHandle writeOnly = TempFileWith(kSmall, GENERIC_WRITE);
  ASSERT_TRUE(writeOnly);
  EXPECT_FALSE(VerifyFileSignature(writeOnly.get(), Key(kKeyA), Signature(kSmallSignatures[0])));
  EXPECT_FALSE(VerifyFileSignature(INVALID_HANDLE_VALUE, Key(kKeyA), Signature(kSmallSignatures[0])));
}

TEST(VerifyReleaseFile, UsesTheBuiltInKey) {
  const std::optional<EcPoint> builtIn = DecodePublicKeyPem(UPDATE_PUBLIC_KEY_PEM);
  ASSERT_TRUE(builtIn) << "the build's release key must decode";
  // A build made with key A must pass the fixture; any other build key must refuse it.
  const bool builtWithKeyA = *builtIn == Key(kKeyA);
  UniqueFileHandle file = TempFileWith(kSmall);
  // VerifyReleaseFile takes the raw DER bytes, not a decoded signature, so it does the parsing
  // itself.
  EXPECT_EQ(VerifyReleaseFile(file.get(), FromHex(kSmallSignatures[0])), builtWithKeyA);
}

TEST(VerifyReleaseFile, MissingOrMalformedSignaturesFail) {
  const std::string good = FromHex(kSmallSignatures[0]);
  // nullopt stands for a signature that never arrived. The oversized case appends
  // kMaxSignatureBytes NULs to a valid signature, so it exceeds that limit whatever the limit's
  // value.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"no signature file", std::nullopt},
      {"empty", std::string()},
      {"truncated", good.substr(0, good.size() - 1)},
      {"half", good.substr(0, good.size() / 2)},
      {"trailing newline", good + "\n"},
      {"hex text instead of DER", std::string(kSmallSignatures[0])},
      {"HTML error page", std::string("<html><body>404 Not Found</body></html>")},
      {"oversized", good + std::string(kMaxSignatureBytes, '\0')},
  };
  // All cases share one file. Each must fail on the signature alone, whatever the earlier cases
  // did to the file pointer.
  UniqueFileHandle file = TempFileWith(kSmall);
  for (const auto& [name, signature] : cases) {
    EXPECT_FALSE(VerifyReleaseFile(file.get(), signature)) << name;
  }
}

}  // namespace
