#pragma once
// Release verification with Windows CNG: SHA-256, and ECDSA P-256 signatures of release
// statements checked against the release keys compiled into the program.
#include <windows.h>

#include <string_view>
#include <vector>

#include "update/release_statement.h"
#include "update/signature_format.h"

// SHA-256 of the whole file, read from its start in 64 KiB blocks through `file`. False on a
// read or CNG failure. Moves the file pointer.
bool Sha256OfFile(HANDLE file, Sha256Digest& digest);

// SHA-256 of `bytes`. False on a CNG failure.
bool Sha256OfBytes(std::string_view bytes, Sha256Digest& digest);

// True only when CNG accepts `signature` (r then s) by `key` over the SHA-256 `digest`.
bool VerifyDigestSignature(const Sha256Digest& digest, const EcPoint& key,
                           const EcSignature& signature);

// The keys of UPDATE_PUBLIC_KEY_FILE, as the configure step decoded them.
std::vector<EcPoint> CompiledInReleaseKeys();

// The statement's signature check: SHA-256 of the signed bytes, then each key in turn.
class CngStatementChecker final : public StatementSignatureChecker {
 public:
  explicit CngStatementChecker(std::vector<EcPoint> keys) : keys_(std::move(keys)) {}
  bool SignedByReleaseKey(std::string_view signedBytes,
                          const EcSignature& signature) const override;

 private:
  std::vector<EcPoint> keys_;
};
