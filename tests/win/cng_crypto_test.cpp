// Tests of src/update/win/cng_crypto.cpp: SHA-256 and the signature check with CNG, against
// openssl's output.
#include "update/win/cng_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cng_fixtures.h"
#include "hex.h"
#include "platform/kernel_handles.h"
#include "release_fixtures.h"

namespace {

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

// SHA-256 of nothing and of the large file (sha256sum).
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kLargeDigest[] = "dd90e031137d5b75deee1951a88dc28e0a299a11e67b8cf73a0a616c68117957";

// Top byte of a 64-bit LCG, seeded with "VESK": the bytes the large signature was made over.
std::string Pseudorandom(size_t size) {
  // Each step is state × multiplier + increment modulo 2^64, through unsigned wraparound, and the
  // byte is the top 8 bits. Changing the seed, the constants or the shift changes every byte, and
  // then kLargeDigest and kLargeSignature no longer match.
  std::string out(size, '\0');
  uint64_t state = 0x5645534B;
  for (char& c : out) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

// Each two hex digits make one byte, and an odd final digit is dropped. std::stoi throws on text
// that is not hex.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// When decoding fails, the failure is recorded and an all-zero signature is returned, so the row
// fails its check instead of stopping the test.
EcSignature Signature(std::string_view hex) {
  std::optional<EcSignature> signature = DecodeDerSignature(FromHex(hex));
  EXPECT_TRUE(signature) << hex;
  return signature.value_or(EcSignature{});
}

// A temporary file with the given bytes, deleted when the handle closes. The file pointer is
// left at the end, so a verifier that does not rewind hashes nothing. Without GENERIC_READ
// in `access` the handle cannot be read.
UniqueFileHandle TempFileWith(const std::string& bytes,
                              DWORD access = GENERIC_READ | GENERIC_WRITE) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  // With 0 as its number, GetTempFileNameW creates a new empty file under a unique name.
  // CreateFileW below then truncates and reopens it.
  if (!::GetTempPathW(MAX_PATH + 1, folder) || !::GetTempFileNameW(folder, L"vsk", 0, path)) {
    return UniqueFileHandle();
  }
  // GENERIC_WRITE is always added so the bytes can be written, even when `access` leaves out
  // reading. Share mode 0 keeps other handles out.
  UniqueFileHandle file(::CreateFileW(path, access | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                      nullptr));
  DWORD written = 0;
  // The write is skipped for empty input. A failed or short write returns an empty handle, which
  // callers check.
  if (!file ||
      (!bytes.empty() && (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                       &written, nullptr) ||
                          written != bytes.size()))) {
    return UniqueFileHandle();
  }
  return file;
}

std::string FileDigest(const std::string& bytes) {
  UniqueFileHandle file = TempFileWith(bytes);
  EXPECT_TRUE(file);
  Sha256Digest digest{};
  EXPECT_TRUE(Sha256OfFile(file.get(), digest));
  return LowerHex(digest);
}

std::string BytesDigest(const std::string& bytes) {
  Sha256Digest digest{};
  EXPECT_TRUE(Sha256OfBytes(bytes, digest));
  return LowerHex(digest);
}

// The bytes are hashed in memory, then the digest is checked against the PEM key and the DER
// signature given.
bool Verify(const std::string& bytes, const char* keyPem, std::string_view signatureHex) {
  Sha256Digest digest{};
  EXPECT_TRUE(Sha256OfBytes(bytes, digest));
  return VerifyDigestSignature(digest, Key(keyPem), Signature(signatureHex));
}

// Both the file path and the in-memory path must match sha256sum. The large input is 48 full 64
// KiB blocks and 1234 bytes more.
TEST(Sha256, OfFilesAndBytesAsSha256sumGivesIt) {
  const std::string large = Pseudorandom(kLargeBytes);
  const std::pair<std::string, const char*> cases[] = {
      {kSmall, kSmallDigest}, {"", kEmptyDigest}, {large, kLargeDigest}};
  for (const auto& [bytes, digest] : cases) {
    EXPECT_EQ(FileDigest(bytes), digest) << bytes.size() << " bytes";
    EXPECT_EQ(BytesDigest(bytes), digest) << bytes.size() << " bytes";
  }
}

// Each input changes one byte or the length, and must match neither known digest. The "cut at a
// block" row is exactly the 48 full blocks, so only the partial tail is missing.
TEST(Sha256, EveryByteOfTheFileCounts) {
  const std::string large = Pseudorandom(kLargeBytes);
  auto flipped = [](std::string bytes, size_t at) {
    // XOR with 0x01 flips only the lowest bit, the smallest possible change.
    bytes[at] ^= 0x01;
    return bytes;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"first byte flipped", flipped(kSmall, 0)},
      {"byte in a later block flipped", flipped(large, 5 * 65536 + 17)},
      {"last byte of a large file flipped", flipped(large, kLargeBytes - 1)},
      {"large file one byte short", large.substr(0, kLargeBytes - 1)},
      {"large file cut at a block", large.substr(0, 48 * 65536)},
      {"one byte appended", large + '\0'},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_NE(FileDigest(bytes), kLargeDigest) << name;
    EXPECT_NE(FileDigest(bytes), kSmallDigest) << name;
  }

  // The pointer is rewound: a second pass over one handle, left at its end, hashes it all.
  UniqueFileHandle file = TempFileWith(large);
  Sha256Digest first{}, second{};
  ASSERT_TRUE(Sha256OfFile(file.get(), first));
  // The first pass leaves the pointer at the end, so the second matches only if hashing starts
  // again from the beginning.
  ASSERT_TRUE(Sha256OfFile(file.get(), second));
  EXPECT_EQ(LowerHex(second), kLargeDigest);
}

// Both unreadable handles must give false rather than throw, and the digest's contents are not
// checked.
TEST(Sha256, FailsWhenTheFileCannotBeRead) {
  UniqueFileHandle writeOnly = TempFileWith(kSmall, GENERIC_WRITE);
  ASSERT_TRUE(writeOnly);
  Sha256Digest digest{};
  EXPECT_FALSE(Sha256OfFile(writeOnly.get(), digest));
  EXPECT_FALSE(Sha256OfFile(INVALID_HANDLE_VALUE, digest));
}

TEST(VerifyDigestSignature, AcceptsOpensslSignatures) {
  // The three signatures cover each DER shape, including the one whose r is shorter than 32 bytes.
  for (const char* signature : kSmallSignatures) {
    EXPECT_TRUE(Verify(kSmall, kKeyA, signature)) << signature;
  }
  EXPECT_TRUE(Verify("", kKeyA, kEmptySignature));
  EXPECT_TRUE(Verify(Pseudorandom(kLargeBytes), kKeyA, kLargeSignature));
}

TEST(VerifyDigestSignature, RejectsOtherBytesKeysAndSignatures) {
  EcSignature swapped = Signature(kSmallSignatures[0]);
  // Rotating by 32 moves the second half to the front, which swaps r and s in the 64-byte
  // signature.
  std::rotate(swapped.begin(), swapped.begin() + 32, swapped.end());
  EcSignature changed = Signature(kSmallSignatures[0]);
  // Byte 40 lies in the second half, in s; XOR with 0x80 flips its top bit.
  changed[40] ^= 0x80;

  struct Case {
    const char* name;
    std::string bytes;
    const char* key;
    std::string signatureHex;
  };
  // In each row only one of bytes, key or signature differs from a triple that verifies.
  const Case cases[] = {
      {"last byte flipped", std::string(kSmall).substr(0, sizeof kSmall - 2) + "\x0b", kKeyA,
       kSmallSignatures[0]},
      {"one byte appended", std::string(kSmall) + '\0', kKeyA, kSmallSignatures[0]},
      {"nothing, signature of another", "", kKeyA, kSmallSignatures[0]},
      {"another key", kSmall, kKeyB, kSmallSignatures[0]},
      {"large file, another key", Pseudorandom(kLargeBytes), kKeyB, kLargeSignature},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Verify(c.bytes, c.key, c.signatureHex)) << c.name;
  }
  Sha256Digest digest{};
  ASSERT_TRUE(Sha256OfBytes(kSmall, digest));
  // The same digest and key are used, so only the changed signature can explain a rejection.
  EXPECT_FALSE(VerifyDigestSignature(digest, Key(kKeyA), swapped)) << "r and s swapped";
  EXPECT_FALSE(VerifyDigestSignature(digest, Key(kKeyA), changed)) << "s changed";
}

}  // namespace
