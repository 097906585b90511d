#pragma once
// The release statement's signature check with Windows CNG.
#include <string_view>
#include <vector>

#include "update/release_statement.h"
#include "update/signature_format.h"

// SHA-256 of the signed bytes, then each key in turn.
class CngStatementChecker final : public StatementSignatureChecker {
 public:
  explicit CngStatementChecker(std::vector<EcPoint> keys) : keys_(std::move(keys)) {}
  bool SignedByReleaseKey(std::string_view signedBytes,
                          const EcSignature& signature) const override;

 private:
  std::vector<EcPoint> keys_;
};
