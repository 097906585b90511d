// Tests of src/update/win/cng_statement_checker.cpp: the release statement's signature checked
// with CNG, on the statements sign-release.sh wrote (release_fixtures.h).
#include "update/win/cng_statement_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cng_fixtures.h"
#include "hex.h"
#include "release_fixtures.h"
#include "update/release_statement.h"

namespace {

// The statement as the release script writes it, checked as the worker checks it.
StatementVerdict CheckWith(const std::vector<const char*>& keys, const std::string& statement) {
  std::vector<EcPoint> points;
  for (const char* pem : keys) points.push_back(Key(pem));
  const CngStatementChecker checker(points);
  return CheckReleaseStatement(statement, checker, L"VESK", L"2.2.0", L"2.1.4", kNoInstalledFile)
      .verdict;
}

TEST(CngStatementChecker, AcceptsAStatementSignedByAnyReleaseKey) {
  EXPECT_EQ(CheckWith({kKeyC}, kStatementByC), StatementVerdict::Accepted);
  EXPECT_EQ(CheckWith({kKeyD}, kStatementByD), StatementVerdict::Accepted);
  EXPECT_EQ(CheckWith({kKeyC, kKeyD}, kStatementByD), StatementVerdict::Accepted)
      << "the standby key";
  EXPECT_EQ(CheckWith({kKeyD, kKeyC}, kStatementByC), StatementVerdict::Accepted) << "in any order";

  // What it announces is the file the script was given.
  const CngStatementChecker checker({Key(kKeyC)});
  const StatementCheck check =
      CheckReleaseStatement(kStatementByC, checker, L"VESK", L"2.2.0", L"", kNoInstalledFile);
  ASSERT_EQ(check.verdict, StatementVerdict::Accepted);
  EXPECT_EQ(check.expected.size, sizeof kSmall - 1);
  EXPECT_EQ(LowerHex(check.expected.sha256), kSmallDigest);
}

TEST(CngStatementChecker, RejectsAStatementNoReleaseKeySigned) {
  const std::string byC = kStatementByC;
  // Signature of D's statement on C's signed lines: the same lines, another key's signature.
  const std::string mixed = byC.substr(0, byC.find("signature ")) +
                            std::string(kStatementByD).substr(byC.find("signature "));
  const std::pair<const char*, std::string> changed[] = {
      {"size changed", Replace(byC, "size 28", "size 29")},
      {"digest changed", Replace(byC, "sha256 bf", "sha256 af")},
      {"version changed", Replace(byC, "version 2.2.0", "version 2.2.1")},
  };
  for (const auto& [name, statement] : changed) {
    // A changed line is no longer what the key signed.
    EXPECT_EQ(CheckWith({kKeyC, kKeyD}, statement), StatementVerdict::NotSigned) << name;
  }
  EXPECT_EQ(CheckWith({kKeyD}, kStatementByC), StatementVerdict::NotSigned) << "another key";
  EXPECT_EQ(CheckWith({kKeyA, kKeyB}, kStatementByC), StatementVerdict::NotSigned) << "other keys";
  EXPECT_EQ(CheckWith({}, kStatementByC), StatementVerdict::NotSigned) << "no keys at all";
  EXPECT_EQ(CheckWith({kKeyC}, mixed), StatementVerdict::NotSigned)
      << "D's signature under C's key";
}

}  // namespace
