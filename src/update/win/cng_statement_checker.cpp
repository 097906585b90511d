/*
 * Hashes the signed bytes once, then accepts the signature when any release key verifies it; a
 * hash failure or an empty key list gives false.
 */
#include "update/win/cng_statement_checker.h"

#include "update/win/cng_crypto.h"

bool CngStatementChecker::SignedByReleaseKey(std::string_view signedBytes,
                                             const EcSignature& signature) const {
  Sha256Digest digest;
  if (!Sha256OfBytes(signedBytes, digest)) return false;
  for (const EcPoint& key : keys_) {
    if (VerifyDigestSignature(digest, key, signature)) return true;
  }
  return false;
}
