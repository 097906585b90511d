/*
 * Wraps Windows CNG for SHA-256 hashing and ECDSA P-256 verification, reaching each bcrypt.dll
 * function through SYSTEM_FUNCTION. CngSha256 sets up the algorithm, the caller-supplied hash
 * object and the hash in its constructor; Add feeds data and Finish writes the digest, while ok_
 * keeps the first failure so later calls answer false. Sha256OfFile and Sha256OfBytes each drive
 * one CngSha256, and VerifyDigestSignature imports X and Y as a public key and checks r then s
 * over a digest already computed.
 */
#include "update/win/cng_crypto.h"

#include <cstring>
#include <vector>

#include "platform/cng_handles.h"

namespace {

constexpr const wchar_t* kBcrypt = L"bcrypt.dll";
// SHA-256's output length; BCryptFinishHash must be given exactly this many bytes.
constexpr ULONG kDigestBytes = 32;

// Only STATUS_SUCCESS (0) passes; any other status, informational ones included, counts as a
// failure.
bool Ok(NTSTATUS status) { return status == 0; }

}  // namespace

CngSha256::CngSha256() {
  DWORD objectBytes = 0;
  ULONG got = 0;
  // The && chain stops at the first failed call, so the object length is only queried once a
  // provider is open.
  ok_ = Ok(SYSTEM_FUNCTION(kBcrypt, BCryptOpenAlgorithmProvider)(
            algorithm_.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        Ok(SYSTEM_FUNCTION(kBcrypt, BCryptGetProperty)(algorithm_.get(), BCRYPT_OBJECT_LENGTH,
                                                       reinterpret_cast<PUCHAR>(&objectBytes),
                                                       sizeof objectBytes, &got, 0));
  if (!ok_) return;
  // Sized to the length CNG reported; BCryptCreateHash builds the hash state inside this buffer.
  object_.resize(objectBytes);
  ok_ = Ok(SYSTEM_FUNCTION(kBcrypt, BCryptCreateHash)(algorithm_.get(), hash_.put(), object_.data(),
                                                      objectBytes, nullptr, 0, 0));
}

bool CngSha256::Add(const char* bytes, size_t size) {
  // CNG takes a ULONG count; feed larger inputs in pieces.
  const UCHAR* at = reinterpret_cast<const UCHAR*>(bytes);
  while (ok_ && size > 0) {
    // Pieces of at most kHashBlockBytes: 150000 bytes go in as 65536, 65536 and 18928.
    const ULONG piece = static_cast<ULONG>(size < kHashBlockBytes ? size : kHashBlockBytes);
    // CNG does not write through this pointer; its prototype just lacks const.
    ok_ =
        Ok(SYSTEM_FUNCTION(kBcrypt, BCryptHashData)(hash_.get(), const_cast<UCHAR*>(at), piece, 0));
    at += piece;
    size -= piece;
  }
  return ok_;
}

bool CngSha256::Finish(Sha256Digest& digest) {
  // Skips the CNG call once anything has failed; the hash was created without the reusable flag,
  // so no data may be added after this.
  ok_ = ok_ &&
        Ok(SYSTEM_FUNCTION(kBcrypt, BCryptFinishHash)(hash_.get(), digest.data(), kDigestBytes, 0));
  return ok_;
}

bool Sha256OfFile(HANDLE file, Sha256Digest& digest) {
  CngSha256 hash;
  LARGE_INTEGER start{};
  // Rewinds first so the digest covers the whole file whatever its pointer was.
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
  std::vector<UCHAR> block(kHashBlockBytes);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, block.data(), kHashBlockBytes, &read, nullptr)) return false;
    // A successful read of zero bytes marks the end of the file.
    if (read == 0) break;
    if (!hash.Add(reinterpret_cast<const char*>(block.data()), read)) return false;
  }
  return hash.Finish(digest);
}

bool Sha256OfBytes(std::string_view bytes, Sha256Digest& digest) {
  CngSha256 hash;
  return hash.Add(bytes.data(), bytes.size()) && hash.Finish(digest);
}

bool VerifyDigestSignature(const Sha256Digest& digest, const EcPoint& key,
                           const EcSignature& signature) {
  UniqueAlgorithm algorithm;
  if (!Ok(SYSTEM_FUNCTION(kBcrypt, BCryptOpenAlgorithmProvider)(
          algorithm.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
    return false;
  }
  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + key.size());
  // The magic names a P-256 public key; 32 is the byte length of each coordinate, X and Y.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.data(), key.size());
  UniqueKey publicKey;
  if (!Ok(SYSTEM_FUNCTION(kBcrypt, BCryptImportKeyPair)(
          algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, publicKey.put(), blob.data(),
          static_cast<ULONG>(blob.size()), 0))) {
    return false;
  }
  // CNG does not write through these pointers; its prototype just lacks const.
  Sha256Digest hashed = digest;
  EcSignature rs = signature;
  // ECDSA takes no padding information, hence the null pointer; any status but success, a
  // signature that does not match among them, gives false.
  return Ok(SYSTEM_FUNCTION(kBcrypt, BCryptVerifySignature)(publicKey.get(), nullptr, hashed.data(),
                                                            kDigestBytes, rs.data(),
                                                            static_cast<ULONG>(rs.size()), 0));
}
