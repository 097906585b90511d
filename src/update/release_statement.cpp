/*
 * Decodes the six-line release statement strictly and decides whether a downloaded one may name
 * the file to install. DecodeReleaseStatement walks kNames in order, cutting one LF-ended line per
 * name and handing its value to FillField, which parses it with ReadDecimal, ReadVersion,
 * ReadLowerHexDigest or the signature decoders. The bytes before the signature line become
 * signedBytes. CheckReleaseStatement then refuses at the first failing test: decoding, signature,
 * application key, version against the answer, then the installed version or the floor. It fills
 * the expected size and SHA-256 only when the statement is accepted.
 */
#include "update/release_statement.h"

#include "base/ascii.h"
#include "base/errors.h"
#include "update/version.h"

namespace {

// The required line names in order; a position here is the index FillField switches on, so
// reordering the array changes which parser reads which line.
constexpr std::string_view kNames[] = {
    "vesk-release-statement", "app", "version", "size", "sha256", "signature"};
constexpr size_t kMaxAppChars = 64;

bool IsAppChar(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '.' || c == '-';
}

// Decimal digits without a needless leading zero, at most `max`.
std::optional<uint64_t> ReadDecimal(std::string_view text, uint64_t max) {
  // The ten-digit cap keeps value * 10 + digit within uint64_t (at most 9999999999) before the max
  // check; "007" is refused, "0" passes.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::array<int32_t, 3>> ReadVersion(std::string_view text) {
  std::array<int32_t, 3> version{};
  for (size_t k = 0; k < version.size(); ++k) {
    const size_t dot = text.find('.');
    const bool last = k + 1 == version.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::optional<uint64_t> value = ReadDecimal(text.substr(0, dot), INT32_MAX);
    if (!value) return std::nullopt;
    version[k] = static_cast<int32_t>(*value);
    // On the last component dot is npos, so the rest is dropped whole instead of using dot + 1.
    text.remove_prefix(last ? text.size() : dot + 1);
  }
  return version;
}

std::optional<Sha256Digest> ReadLowerHexDigest(std::string_view text) {
  Sha256Digest digest{};
  // Exactly two lowercase hex digits per digest byte; a negative digit value marks any other
  // character.
  if (text.size() != digest.size() * 2) return std::nullopt;
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = LowerHexDigitValue(text[2 * i]);
    const int low = LowerHexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return digest;
}

bool FillField(ReleaseStatement& statement, size_t index, std::string_view value) {
  switch (index) {
    // Only format "1" is accepted, and nothing from this line is stored.
    case 0: return value == "1";
    case 1:
      if (value.empty() || value.size() > kMaxAppChars) return false;
      for (char c : value) {
        if (!IsAppChar(c)) return false;
      }
      statement.app = std::string(value);
      return true;
    case 2: {
      const std::optional<std::array<int32_t, 3>> version = ReadVersion(value);
      if (!version) return false;
      statement.version = *version;
      return true;
    }
    case 3: {
      const std::optional<uint64_t> size = ReadDecimal(value, UINT32_MAX);
      // A zero size is refused, so an accepted statement always names at least one byte.
      if (!size || *size == 0) return false;
      statement.size = *size;
      return true;
    }
    case 4: {
      const std::optional<Sha256Digest> digest = ReadLowerHexDigest(value);
      if (!digest) return false;
      statement.sha256 = *digest;
      return true;
    }
    case 5: {
      const std::optional<std::string> der = DecodeBase64Line(value);
      // A line that is not valid base64 yields nullopt without any DER decoding.
      const std::optional<EcSignature> signature = der ? DecodeDerSignature(*der) : std::nullopt;
      if (!signature) return false;
      statement.signature = *signature;
      return true;
    }
  }
  return false;
}

bool SameKey(std::string_view ascii, std::wstring_view key) {
  if (ascii.size() != key.size()) return false;
  for (size_t i = 0; i < ascii.size(); ++i) {
    // Each byte is widened through unsigned char before comparing, so the match is exact and
    // case-sensitive.
    if (static_cast<wchar_t>(static_cast<unsigned char>(ascii[i])) != key[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<ReleaseStatement> DecodeReleaseStatement(std::string_view bytes) {
  // The size cap applies before any parsing.
  if (bytes.size() > kMaxStatementBytes) return std::nullopt;
  ReleaseStatement statement;
  std::string_view rest = bytes;
  for (size_t index = 0; index < std::size(kNames); ++index) {
    // Set just before the sixth line is cut: everything consumed so far, the first five lines with
    // their LFs.
    if (index + 1 == std::size(kNames)) {
      statement.signedBytes = std::string(bytes.substr(0, bytes.size() - rest.size()));
    }
    const size_t lineEnd = rest.find('\n');
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 1);
    const std::string_view name = kNames[index];
    // A line holding only the name, or a name not followed by exactly one blank, is refused here.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ' ') {
      return std::nullopt;
    }
    if (!FillField(statement, index, line.substr(name.size() + 1))) return std::nullopt;
  }
  // Any byte after the sixth LF rejects the whole statement.
  if (!rest.empty()) return std::nullopt;
  return statement;
}

std::wstring VersionText(const std::array<int32_t, 3>& version) {
  return std::to_wstring(version[0]) + L"." + std::to_wstring(version[1]) + L"." +
         std::to_wstring(version[2]);
}

StatementCheck CheckReleaseStatement(std::string_view statement,
                                     const StatementSignatureChecker& checker,
                                     std::wstring_view app, std::wstring_view versionAnswer,
                                     std::wstring_view installedVersion,
                                     const FileVersionRead& installedFloor) {
  StatementCheck check;
  const std::optional<ReleaseStatement> decoded = DecodeReleaseStatement(statement);
  if (!decoded) {
    check.verdict = StatementVerdict::Malformed;
    return check;
  }
  // Nothing an unsigned statement says is looked at.
  if (!checker.SignedByReleaseKey(decoded->signedBytes, decoded->signature)) {
    check.verdict = StatementVerdict::NotSigned;
    return check;
  }
  if (!SameKey(decoded->app, app)) {
    check.verdict = StatementVerdict::OtherApplication;
    return check;
  }
  // An older signed statement replayed under a newer answer stops here.
  if (ReadVersionComponents(versionAnswer) != decoded->version) {
    check.verdict = StatementVerdict::OtherVersion;
    return check;
  }
  // With an installed version given, the floor is never consulted.
  if (!installedVersion.empty()) {
    bool newer = false;
    try {
      newer = CompararVersao(VersionText(decoded->version), std::wstring(installedVersion));
    } catch (const Error&) {
      newer = false;  // an installed version that cannot be compared is not older
    }
    if (!newer) {
      check.verdict = StatementVerdict::NotNewer;
      return check;
    }
  } else {
    switch (installedFloor.state) {
      case FileVersionState::Absent:
      case FileVersionState::NoResource: break;
      case FileVersionState::Unreadable:
        check.verdict = StatementVerdict::FloorUnreadable;
        return check;
      case FileVersionState::Version:
        // std::array compares lexicographically: {1,10,0} is not below {1,9,5}, and an equal
        // version passes as a repair.
        if (decoded->version < installedFloor.version) {
          check.verdict = StatementVerdict::BelowFloor;
          return check;
        }
        break;
    }
  }
  check.verdict = StatementVerdict::Accepted;
  // The expected file is only filled on acceptance; for every other verdict it keeps its defaults.
  check.expected.size = decoded->size;
  check.expected.sha256 = decoded->sha256;
  return check;
}
