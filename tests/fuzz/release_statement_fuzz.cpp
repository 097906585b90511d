// DecodeReleaseStatement and CheckReleaseStatement on the fuzz input, taken twice: as a
// statement, and as the DER signature of a statement built around it (so the DER rules are
// reached without the fuzzer having to find them through base64).
//
// Checks, from the rules in release_statement.h:
//  - an accepted statement is exactly the canonical text of its fields: the six lines
//    written back from what was decoded (base64 and DER in their one form) are the input
//    byte for byte, so no second encoding of a statement gets through;
//  - its fields lie in their ranges, and the signed bytes are the input up to the
//    "signature " line;
//  - the check calls the signature check only for a decoded statement, hands it those
//    bytes, and accepts only what names VESK, the answer's components, and is newer; with
//    no version given, nothing below the installed executable's floor.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_der.h"
#include "hex.h"
#include "update/release_statement.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "release_statement_fuzz: %s\n", what);
  std::abort();
}

std::string Canonical(const ReleaseStatement& s) {
  return "vesk-release-statement 1\napp " + s.app + "\nversion " + std::to_string(s.version[0]) +
         "." + std::to_string(s.version[1]) + "." + std::to_string(s.version[2]) + "\nsize " +
         std::to_string(s.size) + "\nsha256 " + LowerHex(s.sha256) + "\n";
}

class RecordingChecker : public StatementSignatureChecker {
 public:
  explicit RecordingChecker(bool answer) : answer_(answer) {}
  mutable int calls = 0;
  mutable std::string seen;
  bool SignedByReleaseKey(std::string_view bytes, const EcSignature&) const override {
    ++calls;
    seen = std::string(bytes);
    return answer_;
  }

 private:
  bool answer_;
};

void CheckStatement(std::string_view input) {
  const std::optional<ReleaseStatement> statement = DecodeReleaseStatement(input);
  if (statement) {
    if (input.size() > kMaxStatementBytes) Fail("a statement over the limit was accepted");
    if (statement->size < 1 || statement->size > 4294967295u) Fail("size out of range");
    for (int32_t component : statement->version) {
      if (component < 0) Fail("a negative component was accepted");
    }
    if (statement->app.empty() || statement->app.size() > 64) Fail("app length out of range");
    const std::string signedLines = Canonical(*statement);
    if (statement->signedBytes != signedLines)
      Fail("the signed bytes are not the first five lines");
    const std::string whole =
        signedLines + "signature " + Base64(EncodeDerSignature(statement->signature)) + "\n";
    if (whole != input) Fail("an accepted statement is not the canonical text of its fields");
  }

  for (bool signedByKey : {false, true}) {
    RecordingChecker checker(signedByKey);
    const StatementCheck check =
        CheckReleaseStatement(input, checker, L"VESK", L"2.2.0", L"2.1.4", kNoInstalledFile);
    if ((check.verdict == StatementVerdict::Malformed) != !statement)
      Fail("Malformed does not match decoding");
    if (checker.calls != (statement ? 1 : 0)) Fail("the signature check was called wrongly");
    if (statement && checker.seen != statement->signedBytes)
      Fail("the signature check got other bytes");
    if (!signedByKey && statement && check.verdict != StatementVerdict::NotSigned) {
      Fail("an unsigned statement got another verdict");
    }
    if (check.verdict == StatementVerdict::Accepted) {
      if (statement->app != "VESK") Fail("accepted for another application");
      if (statement->version != std::array<int32_t, 3>{2, 2, 0})
        Fail("accepted for another version");
      if (check.expected.size != statement->size || check.expected.sha256 != statement->sha256) {
        Fail("the expected file is not what the statement announces");
      }
    }
    // With no version given, the installed executable's version is the floor: the same
    // version passes, a lower one never.
    RecordingChecker floorChecker(signedByKey);
    const StatementVerdict atFloor =
        CheckReleaseStatement(input, floorChecker, L"VESK", L"2.2.0", L"",
                              {FileVersionState::Version, {2, 2, 0}})
            .verdict;
    const StatementVerdict aboveIt =
        CheckReleaseStatement(input, floorChecker, L"VESK", L"2.2.0", L"",
                              {FileVersionState::Version, {2, 2, 1}})
            .verdict;
    if (aboveIt == StatementVerdict::Accepted) Fail("accepted below the installed floor");
    if (CheckReleaseStatement(input, floorChecker, L"VESK", L"2.2.0", L"",
                              {FileVersionState::Unreadable, {}})
            .verdict == StatementVerdict::Accepted)
      Fail("accepted with the installed executable unreadable");
    if (atFloor == StatementVerdict::Accepted && check.verdict != StatementVerdict::Accepted)
      Fail("the floor let through what the check refuses");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckStatement(input);
  CheckStatement(
      "vesk-release-statement 1\napp VESK\nversion 2.2.0\nsize 28\n"
      "sha256 bffcb58e37768bbf82565458dec5bd2fe19c6d7b9771f5b84e53b0ac0f7e2561\nsignature " +
      Base64(input) + "\n");
  return 0;
}
