#include "release_check.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "openssl_crypto.h"
#include "update/aplicativo.h"
#include "base/ascii.h"
#include "base/error_text.h"
#include "base/errors.h"
#include "update/installation.h"
#include "base/text.h"
#include "update/transfer_pace.h"
#include "update/version.h"
#include "base/texts.h"

namespace {

// Verifies nothing: for a statement checked where the keys are not known.
class AnySignature final : public StatementSignatureChecker {
 public:
  bool SignedByReleaseKey(std::string_view, const EcSignature&) const override { return true; }
};

// UTF-8 on one line: a socket error's "\r\n" becomes a blank, as the verdict is one line.
std::string Text(std::wstring_view text) {
  std::string out;
  for (char c : Utf8(text)) {
    if (c == '\r') continue;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

// The value of the statement's line `name`, or "".
std::string Field(std::string_view statement, std::string_view name) {
  const std::string prefix = std::string(name) + " ";
  size_t at = 0;
  while (at < statement.size()) {
    size_t end = statement.find('\n', at);
    if (end == std::string_view::npos) end = statement.size();
    const std::string_view line = statement.substr(at, end - at);
    if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return {};
}

std::string WhyMalformed(std::string_view statement) {
  const std::optional<std::string> der = DecodeBase64Line(Field(statement, "signature"));
  if (der && !DecodeDerSignature(*der)) {
    return "its signature is not an ECDSA P-256 signature (the private key is of another curve "
           "or kind; scripts/make-release-key.sh makes a P-256 one)";
  }
  return "it does not decode as the updater reads a release statement (six lines: "
         "vesk-release-statement 1, app, version, size, sha256, signature)";
}

const TAplicativo& Vesk() {
  const TAplicativo* app = FindSupportedApplication(L"VESK");
  if (!app) throw Error(L"VESK is not in the updater's table");
  return *app;
}

LiveVerdict Refuse(const std::wstring& box, const std::string& why) {
  return {1, "would refuse: " + Text(box) + " (" + why + ")"};
}

bool IsNetworkError(const Error& error) {
  if (dynamic_cast<const SocketError*>(&error)) return true;
  const std::wstring& m = error.message();
  return m == L"Connect timed out." || m == L"Read timed out." || m == L"Request timed out.";
}

}  // namespace

std::string HexDigest(const Sha256Digest& digest) {
  std::string out;
  for (uint8_t byte : digest) {
    out.push_back(LowerHexDigit(byte >> 4));
    out.push_back(LowerHexDigit(byte));
  }
  return out;
}

std::string StatementFault(std::string_view statement, const std::vector<EcPoint>* keys,
                           std::wstring_view version) {
  const std::optional<ReleaseStatement> decoded = DecodeReleaseStatement(statement);
  if (!decoded) return WhyMalformed(statement);
  const std::wstring answer =
      version.empty() ? VersionText(decoded->version) : std::wstring(version);
  const AnySignature any;
  const OpenSslStatementChecker checker(keys ? *keys : std::vector<EcPoint>{});
  const StatementCheck check = CheckReleaseStatement(
      statement, keys ? static_cast<const StatementSignatureChecker&>(checker) : any, Vesk().Nome,
      answer, L"", std::nullopt);
  switch (check.verdict) {
    case StatementVerdict::Accepted: return {};
    case StatementVerdict::Malformed: return WhyMalformed(statement);
    case StatementVerdict::NotSigned:
      return "no key of the public key file verifies it (the file does not hold the signing "
             "key's public half)";
    case StatementVerdict::OtherApplication:
      return "it names the application " + decoded->app + ", not VESK";
    case StatementVerdict::OtherVersion:
    case StatementVerdict::NotNewer:
    case StatementVerdict::BelowFloor:
      return "it names version " + Text(VersionText(decoded->version)) + ", not " + Text(version);
  }
  return "it is refused";
}

ReleaseBytes FetchRelease(SocketConnector& connector, const ServerAddress& server,
                          std::string_view target, uint64_t announcedSize) {
  // The updater's own bounds on the transfer: a stall of kStallLimit, and past it at least
  // kMinBytesPerSecond on average.
  HttpLimits limits = kSmallFetchLimits.WithMaxBody(static_cast<size_t>(announcedSize));
  limits.readTimeout = kStallLimit;
  limits.requestTimeout =
      kStallLimit + std::chrono::seconds(announcedSize / kMinBytesPerSecond + 1);
  const std::string body = HttpGet(connector, server, target, limits);
  ReleaseBytes bytes;
  bytes.size = body.size();
  bytes.sha256 = Sha256Of(body);
  return bytes;
}

LiveVerdict CheckLiveRelease(SocketConnector& connector, std::string_view hostSetting,
                             const std::vector<EcPoint>& keys, const std::string& keysName,
                             std::wstring_view installed) {
  const TAplicativo& app = Vesk();
  const ServerAddresses addresses = UpdateServerAddresses(hostSetting, app);
  const std::wstring failed = DownloadFailedText(app.Nome);
  const std::wstring notAuthentic = NotAuthenticText(app.Nome);

  // 1. The version query, as VerificarVersao sends it. The updater decodes the answer with
  // the system's ANSI code page; a version's digits and dots read the same in any of them.
  std::wstring answer;
  try {
    answer = WidenAscii(
        HttpGet(connector, addresses.server, addresses.versionQuery, kVersionQueryLimits));
  } catch (const Error& error) {
    if (IsNetworkError(error)) {
      return {2, "cannot ask the version service: " + Text(error.message())};
    }
    return Refuse(ErrorBoxText(error.message()), "the version service answers with an error");
  }
  // 2. The comparison, when a version is installed.
  if (!installed.empty()) {
    try {
      if (!CompararVersao(answer, std::wstring(installed))) {
        return {0, "nothing due: the server answers " + Text(answer)};
      }
    } catch (const Error& error) {
      return Refuse(
          ErrorBoxText(error.message()),
          "the answer \"" + Text(answer) + "\" cannot be compared with " + Text(installed));
    }
  }
  // 3. The statement, through the client and limits the worker uses.
  std::string statement;
  try {
    statement = HttpGet(connector, addresses.server, addresses.statement,
                        kSmallFetchLimits.WithMaxBody(kMaxStatementBytes));
  } catch (const Error& error) {
    if (IsNetworkError(error)) return {2, "cannot fetch the statement: " + Text(error.message())};
    return Refuse(failed, "the statement " + addresses.statement +
                              " is not offered: " + Text(error.message()));
  }
  if (statement.empty())
    return Refuse(failed, "the statement " + addresses.statement + " is empty");
  const OpenSslStatementChecker checker(keys);
  const StatementCheck check =
      CheckReleaseStatement(statement, checker, app.Nome, answer, installed, std::nullopt);
  const std::optional<ReleaseStatement> decoded = DecodeReleaseStatement(statement);
  switch (check.verdict) {
    case StatementVerdict::Accepted: break;
    case StatementVerdict::Malformed:
      return Refuse(notAuthentic, "the statement does not decode: " + WhyMalformed(statement));
    case StatementVerdict::NotSigned:
      return Refuse(notAuthentic, "the statement is signed by no key of " + keysName);
    case StatementVerdict::OtherApplication:
      return Refuse(notAuthentic, "the statement names the application " + decoded->app);
    case StatementVerdict::OtherVersion:
      return Refuse(notAuthentic, "the statement names " + Text(VersionText(decoded->version)) +
                                      " but the answer is " + Text(answer));
    case StatementVerdict::NotNewer:
      return Refuse(notAuthentic, "the statement's " + Text(VersionText(decoded->version)) +
                                      " is not newer than the installed " + Text(installed));
    case StatementVerdict::BelowFloor:  // no installed file here sets a floor
      return Refuse(notAuthentic, "the statement's " + Text(VersionText(decoded->version)) +
                                      " is older than the installed executable");
  }
  // 4. The executable, at the statement's address less ".sig", bounded by its size.
  const std::string target = addresses.statement.substr(0, addresses.statement.size() - 4);
  ReleaseBytes bytes;
  try {
    bytes = FetchRelease(connector, addresses.server, target, check.expected.size);
  } catch (const Error& error) {
    if (error.message() == L"Response body too large.") {
      return Refuse(notAuthentic, "the executable is larger than the statement's " +
                                      std::to_string(check.expected.size) + " bytes");
    }
    if (IsNetworkError(error)) return {2, "cannot fetch the executable: " + Text(error.message())};
    return Refuse(failed, "the executable " + target + " is not offered: " + Text(error.message()));
  }
  // A short file is a failed download to the installation, whatever its bytes.
  if (bytes.size < check.expected.size) {
    return Refuse(failed, "the executable is " + std::to_string(bytes.size) +
                              " bytes, the statement's " + std::to_string(check.expected.size) +
                              "; its SHA-256 " + HexDigest(bytes.sha256) +
                              " is not the statement's " + HexDigest(check.expected.sha256));
  }
  if (bytes.sha256 != check.expected.sha256) {
    return Refuse(notAuthentic, "the executable's SHA-256 " + HexDigest(bytes.sha256) +
                                    " is not the statement's " + HexDigest(check.expected.sha256));
  }
  return {0, "would install " + Text(VersionText(decoded->version)) + " (" +
                 std::to_string(bytes.size) + " bytes, sha256 " + HexDigest(bytes.sha256) + ")"};
}
