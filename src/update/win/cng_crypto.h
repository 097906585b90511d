#pragma once
// Windows CNG for the release check: SHA-256, and ECDSA P-256 signatures over a digest.
#include <windows.h>

#include <string_view>

#include "update/signature_format.h"

// SHA-256 of the whole file, read from its start in 64 KiB blocks through `file`. False on a
// read or CNG failure. Moves the file pointer.
bool Sha256OfFile(HANDLE file, Sha256Digest& digest);

// SHA-256 of `bytes`. False on a CNG failure.
bool Sha256OfBytes(std::string_view bytes, Sha256Digest& digest);

// True only when CNG accepts `signature` (r then s) by `key` over the SHA-256 `digest`.
bool VerifyDigestSignature(const Sha256Digest& digest, const EcPoint& key,
                           const EcSignature& signature);
