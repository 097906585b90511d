#pragma once
// The release tools' stand-in for CNG: OpenSSL's libcrypto behind the same seam the updater
// verifies its release statement through, and SHA-256 as the installation takes it.
#include <memory>
#include <string_view>
#include <vector>

#include "update/release_statement.h"
#include "update/signature_format.h"

// SHA-256 of the signed bytes, then each key in turn, as CngStatementChecker does.
class OpenSslStatementChecker final : public StatementSignatureChecker {
 public:
  explicit OpenSslStatementChecker(std::vector<EcPoint> keys) : keys_(std::move(keys)) {}
  bool SignedByReleaseKey(std::string_view signedBytes,
                          const EcSignature& signature) const override;

 private:
  std::vector<EcPoint> keys_;
};

// SHA-256 over bytes that arrive piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(std::string_view bytes);
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest Sha256Of(std::string_view bytes);
