#include "release_check.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "openssl_crypto.h"
#include "update/aplicativo.h"
#include "base/ascii.h"
#include "base/error_text.h"
#include "base/errors.h"
#include "update/installation.h"
#include "update/release_download.h"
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

// The executable's bytes go nowhere: the transfer counts them and the hash takes them.
class Discard final : public ReleaseSink {
 public:
  bool Write(const char*, size_t) override { return true; }
};

// libcrypto's SHA-256 in CngSha256's place; a failure of its own ends the transfer.
class OpenSslStreamHash final : public StreamHash {
 public:
  bool Add(const char* bytes, size_t size) override {
    try {
      stream_.Add(std::string_view(bytes, size));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  bool Finish(Sha256Digest& digest) override {
    try {
      digest = stream_.Finish();
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

 private:
  Sha256Stream stream_;
};

// No window watches: the transfer runs to its end.
class Unwatched final : public ReleaseProgress {
 public:
  bool Report(uint64_t, uint64_t) override { return true; }
};

// A Location as the server sent it, quoted whole.
std::string QuotedLocation(const std::string& location) {
  return Text(QuotedBytes(location, location.size()));
}

// What the verdict adds about the redirects the transfer met: "" for none.
std::string Redirected(const std::vector<std::string>& redirects) {
  if (redirects.empty()) return {};
  const std::string times =
      redirects.size() == 1 ? "" : " " + std::to_string(redirects.size()) + " times, last";
  return "; the server redirects the download" + times + " to " + QuotedLocation(redirects.back());
}

// The verdict on a transfer that did not bring a whole body, from what the transfer says.
LiveVerdict NotTransferred(const ReleaseDownload& download, const TAplicativo& app,
                           const std::string& target, uint64_t expectedSize) {
  const std::string redirected = Redirected(download.redirects);
  if (download.result == DownloadResult::TooLarge) {
    return Refuse(NotAuthenticText(app.Nome), "the executable is larger than the statement's " +
                                                  std::to_string(expectedSize) + " bytes" +
                                                  redirected);
  }
  const std::wstring failed = DownloadFailedBoxText(app, download.detail);
  if (download.detail == kHttpsRedirectText) {
    return Refuse(failed, "the server redirects the download to an https address, " +
                              QuotedLocation(download.redirects.back()) +
                              ", which the updater does not follow");
  }
  if (download.error) {
    try {
      std::rethrow_exception(download.error);
    } catch (const Error& error) {
      if (IsNetworkError(error)) {
        return {2, "cannot fetch the executable: " + Text(error.message()) + redirected};
      }
      if (error.message() == L"Download too slow.") {
        const std::string limit = std::to_string(kStallLimit.count()) + " s";
        return Refuse(failed,
                      "the executable's transfer is too slow for the updater, which gives "
                      "up after " +
                          limit + " without a byte, or past the first " + limit + " at under " +
                          std::to_string(kMinBytesPerSecond) + " bytes a second on average; " +
                          std::to_string(download.bytes) + " of " + std::to_string(expectedSize) +
                          " bytes had arrived" + redirected);
      }
      return Refuse(failed, "the executable " + target +
                                " is not offered: " + Text(error.message()) + redirected);
    }
  }
  if (download.redirects.size() > static_cast<size_t>(kMaxReleaseRedirects)) {
    return Refuse(failed, "the server redirects the download more than " +
                              std::to_string(kMaxReleaseRedirects) +
                              " times, the most the updater follows" + redirected);
  }
  if (!download.redirects.empty()) {
    return Refuse(failed, "the server redirects the download to " +
                              QuotedLocation(download.redirects.back()) +
                              ", which the updater does not follow (an http:// address or a path "
                              "from / only)");
  }
  return {2, "cannot hash the executable: libcrypto's SHA-256 failed"};
}

}  // namespace

std::string HexDigest(const Sha256Digest& digest) { return Sha256Hex(digest); }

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

ReleaseDownload FetchRelease(SocketConnector& connector, const ServerAddress& server,
                             const std::string& target, uint64_t expectedSize,
                             MonotonicClock& clock) {
  Discard sink;
  OpenSslStreamHash hash;
  Unwatched progress;
  return DownloadRelease(connector, server, target, expectedSize, sink, hash, progress, clock);
}

LiveVerdict CheckLiveRelease(SocketConnector& connector, std::string_view hostSetting,
                             const std::vector<EcPoint>& keys, const std::string& keysName,
                             std::wstring_view installed, MonotonicClock& clock) {
  const TAplicativo& app = Vesk();
  const ServerAddresses addresses = UpdateServerAddresses(hostSetting, app);
  const std::wstring failed = DownloadFailedText(app.Nome);
  const std::wstring notAuthentic = NotAuthenticText(app.Nome);

  // 1. The version query, as VerificarVersao sends it. The updater decodes the answer with
  // the system's ANSI code page; a version's digits and dots read the same in any of them.
  std::wstring answer;
  try {
    answer = WidenAscii(
        HttpGet(connector, addresses.server, addresses.versionQuery, kVersionQueryLimits, clock));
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
                        kSmallFetchLimits.WithMaxBody(kMaxStatementBytes), clock);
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
  // 4. The executable, as the worker transfers it.
  const ReleaseDownload download = FetchRelease(
      connector, addresses.server, addresses.releaseTarget, check.expected.size, clock);
  if (download.result != DownloadResult::Completed) {
    return NotTransferred(download, app, addresses.releaseTarget, check.expected.size);
  }
  const std::string redirected = Redirected(download.redirects);
  // A short file is a failed download to the installation, whatever its bytes.
  if (download.bytes < check.expected.size) {
    return Refuse(failed, "the executable is " + std::to_string(download.bytes) +
                              " bytes, the statement's " + std::to_string(check.expected.size) +
                              "; its SHA-256 " + HexDigest(download.sha256) +
                              " is not the statement's " + HexDigest(check.expected.sha256) +
                              redirected);
  }
  if (download.sha256 != check.expected.sha256) {
    return Refuse(notAuthentic, "the executable's SHA-256 " + HexDigest(download.sha256) +
                                    " is not the statement's " + HexDigest(check.expected.sha256) +
                                    redirected);
  }
  return {0, "would install " + Text(VersionText(decoded->version)) + " (" +
                 std::to_string(download.bytes) + " bytes, sha256 " + HexDigest(download.sha256) +
                 redirected + ")"};
}
