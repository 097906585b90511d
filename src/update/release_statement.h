#pragma once
// The release statement: what the server publishes at the executable's address + ".sig",
// naming the one file that may be installed, signed by a release key.
//
// Exactly six lines of ASCII, each "name value" with one blank between and ended by LF; no
// CR anywhere, nothing after the last LF, at most kMaxStatementBytes in all:
//   vesk-release-statement 1
//   app <1 to 64 of A-Z a-z 0-9 _ . ->           the application's key, case-sensitive
//   version <a.b.c>                              each 0..2147483647 in decimal, no sign, no
//                                                leading zero except "0" itself
//   size <1..4294967295>                         decimal, no leading zero
//   sha256 <64 lowercase hex digits>             the executable's SHA-256
//   signature <base64>                           canonical padded standard base64 of the DER
//                                                ECDSA P-256 signature (DecodeDerSignature's
//                                                rules) over the first five lines, each with
//                                                its LF, as `openssl dgst -sha256 -sign` makes it
// Any other byte, name, order, count of lines or blank rejects the statement whole.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/expected_file.h"
#include "update/pe_version.h"
#include "update/signature_format.h"

constexpr size_t kMaxStatementBytes = 1024;

struct ReleaseStatement {
  std::string app;
  std::array<int32_t, 3> version{};
  uint64_t size = 0;
  Sha256Digest sha256{};
  EcSignature signature{};
  std::string signedBytes;  // the first five lines, each with its LF
};

std::optional<ReleaseStatement> DecodeReleaseStatement(std::string_view bytes);

// The seam to the signature check: the Windows half verifies with CNG against the release
// keys the program carries.
class StatementSignatureChecker {
 public:
  virtual ~StatementSignatureChecker() = default;
  // True when one of the release keys verifies `signature` over `signedBytes`.
  virtual bool SignedByReleaseKey(std::string_view signedBytes,
                                  const EcSignature& signature) const = 0;
};

enum class StatementVerdict {
  Accepted,
  Malformed,         // does not decode
  NotSigned,         // no release key verifies it
  OtherApplication,  // names another application key
  OtherVersion,      // names other components than the version answer (or the answer has none)
  NotNewer,          // not newer than the installed version, or the comparison failed
  BelowFloor,        // no version given: older than the installed executable's own
  FloorUnreadable,   // no version given, and the installed executable could not be read
};

struct StatementCheck {
  StatementVerdict verdict = StatementVerdict::Malformed;
  ExpectedFile expected;  // meaningful when Accepted
};

// The decision on a downloaded statement, in this order: it decodes; a release key signed
// it; it names `app` exactly; its three components equal those of `versionAnswer` (the
// answer that started the update) as ReadVersionComponents reads them; and, when
// `installedVersion` is not empty, CompararVersao(statement's version, installedVersion)
// is true. With no installed version given, `installedFloor` (what the installed executable's
// file version came to) is the floor: a statement older than its version is refused, the
// same version passes (a repair); an executable that is there but could not be read refuses
// every statement, since its version could be anything; no executable, or one without a
// version resource, sets no floor. The floor is not looked at when a version was given.
StatementCheck CheckReleaseStatement(std::string_view statement,
                                     const StatementSignatureChecker& checker,
                                     std::wstring_view app, std::wstring_view versionAnswer,
                                     std::wstring_view installedVersion,
                                     const FileVersionRead& installedFloor);

// The floor where no installed executable is read (a version was given, or the release tools).
inline const FileVersionRead kNoInstalledFile{FileVersionState::Absent, {}};

// "a.b.c" of the components, as the statement writes them.
std::wstring VersionText(const std::array<int32_t, 3>& version);
