#pragma once
// Checking a downloaded release against its detached signature with Windows CNG:
// ECDSA P-256 over the SHA-256 of the file's bytes.
#include <windows.h>

#include <optional>
#include <string>

#include "update/signature_format.h"

// SHA-256 of the whole file, read from its start in 64 KiB blocks through `file`. False on a
// read or CNG failure. Moves the file pointer.
bool Sha256OfFile(HANDLE file, Sha256Digest& digest);

// Hashes the whole file, read from its start in blocks, and checks the signature (r then s)
// with `key`. True only when CNG accepts the signature; a read or CNG failure is false.
// Moves the file pointer.
bool VerifyFileSignature(HANDLE file, const EcPoint& key, const EcSignature& signature);

// The release check: `signatureBytes` is the DER signature file as downloaded (nullopt when
// there was none), checked against the public key compiled into the program. A missing or
// malformed signature, or a key that does not decode, counts as a failed verification.
bool VerifyReleaseFile(HANDLE file, const std::optional<std::string>& signatureBytes);
