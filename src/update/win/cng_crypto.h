#pragma once
// Windows CNG for the release check: SHA-256, and ECDSA P-256 signatures over a digest.
#include <windows.h>

#include <string_view>
#include <vector>

#include "platform/cng_handles.h"
#include "update/release_download.h"
#include "update/signature_format.h"

// One SHA-256 computation fed piece by piece (the release as it arrives). Vista wants the
// caller to supply the hash object's memory. Once a CNG call has failed, every later one
// answers false.
class CngSha256 final : public StreamHash {
 public:
  CngSha256();
  CngSha256(const CngSha256&) = delete;
  CngSha256& operator=(const CngSha256&) = delete;

  bool Add(const char* bytes, size_t size) override;
  bool Finish(Sha256Digest& digest) override;

 private:
  UniqueAlgorithm algorithm_;
  std::vector<UCHAR> object_;  // declared before hash_: destroyed after it
  UniqueHash hash_;
  bool ok_ = false;
};

// The piece of a file hashed at once.
inline constexpr DWORD kHashBlockBytes = 64 * 1024;

// SHA-256 of the whole file, read from its start in blocks of kHashBlockBytes through
// `file`. False on a
// read or CNG failure. Moves the file pointer.
bool Sha256OfFile(HANDLE file, Sha256Digest& digest);

// SHA-256 of `bytes`. False on a CNG failure.
bool Sha256OfBytes(std::string_view bytes, Sha256Digest& digest);

// True only when CNG accepts `signature` (r then s) by `key` over the SHA-256 `digest`.
bool VerifyDigestSignature(const Sha256Digest& digest, const EcPoint& key,
                           const EcSignature& signature);
