// Tests of tools/openssl_crypto.cpp.
// The release tools' libcrypto checker against the statements sign-release.sh wrote (the
// fixtures CNG's checker is tested with under Wine): the two must agree.
#include "openssl_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hex.h"
#include "release_fixtures.h"
#include "update/release_statement.h"

namespace {

// Decodes each PEM key (value() throws if one does not decode), builds one checker over all of
// them, and returns only the verdict for fixed product and version arguments.
StatementVerdict CheckWith(const std::vector<const char*>& pems, const std::string& statement) {
  std::vector<EcPoint> keys;
  for (const char* pem : pems) keys.push_back(DecodePublicKeyPem(pem).value());
  const OpenSslStatementChecker checker(keys);
  return CheckReleaseStatement(statement, checker, L"VESK", L"2.2.0", L"2.1.4", kNoInstalledFile)
      .verdict;
}

TEST(OpenSslStatementChecker, AgreesWithCngOnTheSignedFixtures) {
  EXPECT_EQ(CheckWith({kKeyC}, kStatementByC), StatementVerdict::Accepted);
  EXPECT_EQ(CheckWith({kKeyD, kKeyC}, kStatementByC), StatementVerdict::Accepted) << "any key";
  EXPECT_EQ(CheckWith({kKeyD}, kStatementByC), StatementVerdict::NotSigned) << "another key";
  EXPECT_EQ(CheckWith({}, kStatementByC), StatementVerdict::NotSigned) << "no keys";
  std::string changed = kStatementByC;
  // Replaces the seven characters "size 28" with "size 29", one digit changed, so no key's
  // signature can still match.
  changed.replace(changed.find("size 28"), 7, "size 29");
  EXPECT_EQ(CheckWith({kKeyC, kKeyD}, changed), StatementVerdict::NotSigned) << "a changed line";
}

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string text = kSmall;
  Sha256Stream stream;
  // Feeds the text one character at a time, the smallest pieces possible.
  for (char c : text) stream.Add(std::string(1, c));
  const std::string digest = LowerHex(stream.Finish());
  EXPECT_EQ(digest, LowerHex(Sha256Of(text)));
  EXPECT_EQ(digest, "bffcb58e37768bbf82565458dec5bd2fe19c6d7b9771f5b84e53b0ac0f7e2561");
}

}  // namespace
