/*
 * Checks release files with CNG: Sha256OfFile hashes a file through an open handle,
 * VerifyFileSignature imports a P-256 public key and checks an ECDSA signature over that digest,
 * and VerifyReleaseFile first decodes the compiled-in PEM key and the DER signature. Every failure
 * along the way becomes false.
 */
#include "platform/crypto.h"

#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "build_config.h"
#include "platform/unique_handle.h"

namespace {

// Local owners that call bcrypt's close functions directly; each handle is released when its owner
// leaves scope.
struct AlgorithmTraits {
  using Value = BCRYPT_ALG_HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyTraits {
  using Value = BCRYPT_KEY_HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::BCryptDestroyKey(h); }
};
struct HashTraits {
  using Value = BCRYPT_HASH_HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::BCryptDestroyHash(h); }
};
using UniqueAlgorithm = UniqueHandle<AlgorithmTraits>;
using UniqueKey = UniqueHandle<KeyTraits>;
using UniqueHash = UniqueHandle<HashTraits>;

constexpr DWORD kBlockBytes = 64 * 1024;
constexpr ULONG kDigestBytes = 32;

// Only STATUS_SUCCESS, zero, counts as success.
bool Ok(NTSTATUS status) { return status == 0; }

}  // namespace

bool Sha256OfFile(HANDLE file, Sha256Digest& digest) {
  UniqueAlgorithm algorithm;
  if (!Ok(::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return false;
  }
  // Vista wants the caller to supply the hash object's memory.
  DWORD objectBytes = 0;
  ULONG got = 0;
  if (!Ok(::BCryptGetProperty(algorithm.get(), BCRYPT_OBJECT_LENGTH,
                              reinterpret_cast<PUCHAR>(&objectBytes), sizeof objectBytes, &got,
                              0))) {
    return false;
  }
  // Declared before hash so it is destroyed after it: the hash object lives in this memory until
  // BCryptDestroyHash runs.
  std::vector<UCHAR> object(objectBytes);
  UniqueHash hash;
  if (!Ok(::BCryptCreateHash(algorithm.get(), hash.put(), object.data(), objectBytes, nullptr, 0,
                             0))) {
    return false;
  }

  LARGE_INTEGER start{};
  // Rewinds to the start, so the digest covers the whole file whatever the pointer's position.
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
  std::vector<UCHAR> block(kBlockBytes);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, block.data(), kBlockBytes, &read, nullptr)) return false;
    // A successful read of zero bytes marks end of file; an empty file hashes no data and still
    // yields a digest.
    if (read == 0) break;
    if (!Ok(::BCryptHashData(hash.get(), block.data(), read, 0))) return false;
  }
  // kDigestBytes matches SHA-256's 32-byte output.
  return Ok(::BCryptFinishHash(hash.get(), digest.data(), kDigestBytes, 0));
}

bool VerifyFileSignature(HANDLE file, const EcPoint& key, const EcSignature& signature) {
  Sha256Digest digest;
  if (!Sha256OfFile(file, digest)) return false;

  UniqueAlgorithm algorithm;
  if (!Ok(::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr,
                                        0))) {
    return false;
  }
  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + key.size());
  // cbKey is 32, the byte length of one P-256 coordinate, so key must supply 64 bytes after the
  // header.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.data(), key.size());
  UniqueKey publicKey;
  if (!Ok(::BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, publicKey.put(),
                                blob.data(), static_cast<ULONG>(blob.size()), 0))) {
    return false;
  }
  // CNG does not write through these pointers; its prototype just lacks const.
  EcSignature rs = signature;
  return Ok(::BCryptVerifySignature(publicKey.get(), nullptr, digest.data(), kDigestBytes, rs.data(),
                                    static_cast<ULONG>(rs.size()), 0));
}

bool VerifyReleaseFile(HANDLE file, const std::optional<std::string>& signatureBytes) {
  if (!signatureBytes) return false;
  const std::optional<EcPoint> key = DecodePublicKeyPem(UPDATE_PUBLIC_KEY_PEM);
  // Either decode failing, a bad compiled key or a malformed signature, rejects the file without
  // hashing it.
  const std::optional<EcSignature> signature = DecodeDerSignature(*signatureBytes);
  if (!key || !signature) return false;
  return VerifyFileSignature(file, *key, *signature);
}
