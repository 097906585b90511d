/*
 * Runs the updater's own release logic natively against a live server and turns the outcome into
 * one verdict line with an exit status. CheckLiveRelease sends the version query and compares the
 * answer with the installed version. It then gives a CheckHost to RunReleaseSequence; the host
 * fetches through the given connector, hashes with libcrypto and writes no file. It finally reads
 * the SequenceReport back to judge the statement and, through TransferVerdict and NotTransferred,
 * the transfer. StatementFault judges a statement offline, with or without keys, and every server
 * byte a verdict carries passes through Shown, quoted and bounded.
 */
#include "release_check.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "openssl_crypto.h"
#include "unique_fd.h"
#include "update/bspatch.h"
#include "update/release_sequence.h"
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
  // Answers true for any statement and signature, so StatementFault without keys lets
  // CheckReleaseStatement's other checks alone decide the verdict.
  bool SignedByReleaseKey(std::string_view, const EcSignature&) const override { return true; }
};

// UTF-8 on one line: a socket error's "\r\n" becomes a blank, as the verdict is one line.
std::string Text(std::wstring_view text) {
  // Only the line break's characters change: "a\r\nb" becomes "a b", and a lone "\n" also becomes
  // one blank.
  std::string out;
  for (char c : Utf8(text)) {
    if (c == '\r') continue;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

// The value of the statement's line `name`, or "".
std::string Field(std::string_view statement, std::string_view name) {
  // The trailing blank makes the match exact: for name "version", a line "versionX 1" does not
  // match, and "version 1.2" yields "1.2".
  const std::string prefix = std::string(name) + " ";
  size_t at = 0;
  while (at < statement.size()) {
    // Splitting is on '\n' only, so a '\r' before it stays at the end of the returned value.
    size_t end = statement.find('\n', at);
    if (end == std::string_view::npos) end = statement.size();
    const std::string_view line = statement.substr(at, end - at);
    // The first matching line wins; later lines of the same name are never read.
    if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
    // After the last line, `at` passes the size whether or not the statement ends with '\n', which
    // ends the loop.
    at = end + 1;
  }
  return {};
}

std::string WhyMalformed(std::string_view statement) {
  // A missing signature line reaches DecodeBase64Line as "".
  const std::optional<std::string> der = DecodeBase64Line(Field(statement, "signature"));
  // Only a signature that decodes as base64 but not as a DER ECDSA signature blames the key; every
  // other case, a non-base64 signature among them, gets the layout message below.
  if (der && !DecodeDerSignature(*der)) {
    return "its signature is not an ECDSA P-256 signature (the private key is of another curve "
           "or kind; tools/release/make-release-key.sh makes a P-256 one)";
  }
  return "it does not decode as the updater reads a release statement (six lines: "
         "vesk-release-statement 1, app, version, size, sha256, signature)";
}

const TAplicativo& Vesk() {
  // Looked up afresh on each call; without VESK in the table this throws instead of returning a
  // verdict, and so does every function here that calls it.
  const TAplicativo* app = FindSupportedApplication(L"VESK");
  if (!app) throw Error(L"VESK is not in the updater's table");
  return *app;
}

// `box` is shown as it is: the program's own text, or one whose server bytes are quoted.
LiveVerdict RefuseShown(const std::string& box, const std::string& why) {
  // Status 1 means "would refuse"; `box` goes in unchanged, so the caller must already have quoted
  // any server bytes in it.
  return {1, "would refuse: " + box + " (" + why + ")"};
}

LiveVerdict Refuse(const std::wstring& box, const std::string& why) {
  // For the program's own wide texts only: they are made one-line UTF-8, not quoted.
  return RefuseShown(Text(box), why);
}

// Bytes from the server as the verdict shows them.
std::string Shown(std::string_view bytes) { return Text(QuotedBytes(bytes, kShownServerBytes)); }

// The bytes of a text the client widened unit by unit from what it received (WidenAscii).
std::string ReceivedBytes(std::wstring_view text) {
  std::string bytes;
  for (wchar_t c : text) bytes.push_back(static_cast<char>(c & 0xFF));
  return bytes;
}

// A client error's message: a status line as received is the server's, quoted; the client's
// other messages are its own texts, with any received bytes in them quoted already.
std::string ShownError(const Error& error) {
  // An HttpProtocolError's message is the status line as received, so it is narrowed back to its
  // bytes and quoted; other messages are converted as the client's own text.
  if (dynamic_cast<const HttpProtocolError*>(&error)) return Shown(ReceivedBytes(error.message()));
  return Text(error.message());
}

// The error box of `error` (ErrorBoxText: the message, a full stop added), shown as above.
std::string ShownErrorBox(const Error& error) {
  // The box text differs from the message only when ErrorBoxText added a full stop. The stop is
  // appended after quoting, so it lands outside the quotes.
  const bool stopAdded = ErrorBoxText(error.message()) != error.message();
  return ShownError(error) + (stopAdded ? "." : "");
}

bool IsNetworkError(const Error& error) {
  // Socket errors and the three timeout texts mean the server was not reached (status 2); every
  // other Error is treated as a refusal.
  if (dynamic_cast<const SocketError*>(&error)) return true;
  const std::wstring& m = error.message();
  // Timeouts are matched by exact message text, full stop included.
  return m == L"Connect timed out." || m == L"Read timed out." || m == L"Request timed out.";
}

// The executable's bytes go nowhere: the transfer counts them and the hash takes them.
class Discard final : public ReleaseSink {
 public:
  // Returning true keeps the transfer going while each chunk is dropped.
  bool Write(const char*, size_t) override { return true; }
};

// libcrypto's SHA-256 in CngSha256's place; a failure of its own ends the transfer.
class OpenSslStreamHash final : public StreamHash {
 public:
  bool Add(const char* bytes, size_t size) override {
    try {
      // The string_view borrows the caller's buffer only for this call.
      stream_.Add(std::string_view(bytes, size));
      return true;
    } catch (const std::runtime_error&) {
      // Only runtime_error is turned into false, which ends the transfer; any other exception
      // passes through to the caller.
      return false;
    }
  }
  bool Finish(Sha256Digest& digest) override {
    try {
      // Called once, after the last Add; a failure here leaves `digest` as the caller passed it.
      digest = stream_.Finish();
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

 private:
  // Accumulates across every Add call until Finish.
  Sha256Stream stream_;
};

// No window watches: the transfer runs to its end.
class Unwatched final : public ReleaseProgress {
 public:
  // True for every report, so progress never cancels the transfer.
  bool Report(uint64_t, uint64_t) override { return true; }
};

// What the verdict adds about the redirects the transfer met: "" for none.
std::string Redirected(const std::vector<std::string>& redirects) {
  // No redirects adds nothing, so the verdict's line stays as it was.
  if (redirects.empty()) return {};
  const std::string times =
      redirects.size() == 1 ? "" : " " + std::to_string(redirects.size()) + " times, last";
  return "; the server redirects the download" + times + " to " + Shown(redirects.back());
}

// The release file the sequence writes: nowhere, as the transfer's bytes are only counted
// and hashed.
class DiscardedRelease final : public ReleaseFileSeam {
 public:
  // Writes succeed and keep nothing, and truncation has nothing to empty.
  bool Write(const char*, size_t) override { return true; }
  bool Truncate() override { return true; }
  // Keeps the digest the transfer computed, so Sha256() can report it although no bytes were
  // stored.
  void Written(const Sha256Digest& digest) override { digest_ = digest; }
  bool IsPlainFile() override { return true; }
  bool Flush() override { return true; }
  // No size is reported, since nothing was written.
  std::optional<uint64_t> Size() override { return std::nullopt; }
  std::optional<Sha256Digest> Sha256() override { return digest_; }
  // Always Failed: the sequence can never put this file in place of an installed one.
  RenameResult RenameOnto(const std::wstring&) override { return RenameResult::Failed; }

 private:
  // Empty until Written is called.
  std::optional<Sha256Digest> digest_;
};

// The installed file named on the command line, read as the worker reads it: the name
// itself (no link followed), a plain file, at most `maxBytes`.
InstalledFile ReadNamedFile(const std::string& path, uint64_t maxBytes) {
  InstalledFile file;
  // O_NOFOLLOW makes opening a symbolic link fail, and that lands as Unreadable below; only ENOENT
  // counts as Absent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    file.state = errno == ENOENT ? InstalledState::Absent : InstalledState::Unreadable;
    return file;
  }
  // Closes the descriptor on every return path below.
  const UniqueFd owner(fd);
  // Set before the checks so that every early return after this reports Unreadable.
  file.state = InstalledState::Unreadable;
  struct stat info {};
  // Directories, devices and other non-regular files are Unreadable, not Absent.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return file;
  // A file of exactly `maxBytes` is still read; one byte more is TooLarge.
  if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    file.state = InstalledState::TooLarge;
    return file;
  }
  // The buffer is sized from fstat, so a file that shrinks mid-read hits a zero read before
  // filling it.
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t got = ::read(fd, &bytes[at], bytes.size() - at);
    // End of file or an error before the fstat size is reached leaves the state Unreadable and the
    // bytes empty.
    if (got <= 0) return file;
    at += static_cast<size_t>(got);
  }
  file.state = InstalledState::Read;
  file.bytes = std::move(bytes);
  return file;
}

// The worker's seams with libcrypto, the POSIX connector and no file written. The first
// statement's fetch keeps its error, for the verdict.
class CheckHost final : public ReleaseSequenceHost {
 public:
  // Holds references, a view and a pointer, so the connector, addresses, installed text, file path
  // and clock must outlive the host.
  CheckHost(SocketConnector& connector, const ServerAddresses& addresses,
            const std::vector<EcPoint>& keys, std::wstring_view installed,
            const std::string* installedFile, MonotonicClock& clock)
      : connector_(connector),
        addresses_(addresses),
        checker_(keys),
        installed_(installed),
        installedFile_(installedFile),
        clock_(clock) {}

  std::optional<std::wstring> FetchVersionAnswer() override {
    // Same request and limits as CheckLiveRelease's step 1, for a version answer asked again.
    try {
      return WidenAscii(HttpGet(connector_, addresses_.server, addresses_.versionQuery,
                                kVersionQueryLimits, clock_));
    } catch (const Error&) {
      // Any Error becomes "no answer"; its detail is not kept.
      return std::nullopt;
    }
  }
  std::optional<std::string> FetchStatement() override {
    // Counted on every call, so the first fetch can be told apart from a later second look.
    ++statementFetches;
    try {
      std::string statement = HttpGet(connector_, addresses_.server, addresses_.statement,
                                      kSmallFetchLimits.WithMaxBody(kMaxStatementBytes), clock_);
      // An empty body is treated as no statement.
      if (!statement.empty()) return statement;
      // Only the first fetch's outcome is recorded; a later fetch never overwrites it.
      if (statementFetches == 1) firstStatementEmpty = true;
    } catch (const Error&) {
      // Kept as an exception_ptr so that CheckLiveRelease can rethrow it and recover the Error's
      // type after the sequence has ended.
      if (statementFetches == 1) firstStatementError = std::current_exception();
    }
    return std::nullopt;
  }
  StatementCheck CheckStatement(std::string_view statement, std::wstring_view answer) override {
    // kNoInstalledFile means no version floor is read from an installed file here, whatever
    // `installedFile_` holds.
    return CheckReleaseStatement(statement, checker_, Vesk().Nome, answer, installed_,
                                 kNoInstalledFile);
  }
  ReleaseDownload FetchRelease(const std::string& target, uint64_t expectedSize, ReleaseSink& sink,
                               StreamHash& hash) override {
    Unwatched progress;
    // Redirects may go to the update server itself or to the configured redirect hosts.
    const RedirectRule redirects{addresses_.server, addresses_.redirectHosts};
    return DownloadRelease(connector_, redirects, target, expectedSize, sink, hash, progress,
                           clock_);
  }
  // Each call returns a new, independent hash, so separate transfers share no state.
  std::unique_ptr<StreamHash> NewHash() override { return std::make_unique<OpenSslStreamHash>(); }
  InstalledFile ReadInstalled(uint64_t maxBytes) override {
    // Without a path, a default InstalledFile is returned and the named file is never opened.
    if (!installedFile_) return {};
    return ReadNamedFile(*installedFile_, maxBytes);
  }
  std::unique_ptr<ReleaseFileSeam> CreateReleaseFile() override {
    return std::make_unique<DiscardedRelease>();
  }

  // Public so that CheckLiveRelease can read these after RunReleaseSequence returns.
  int statementFetches = 0;
  std::exception_ptr firstStatementError;
  bool firstStatementEmpty = false;

 private:
  SocketConnector& connector_;
  const ServerAddresses& addresses_;
  const OpenSslStatementChecker checker_;
  const std::wstring_view installed_;
  const std::string* installedFile_;
  MonotonicClock& clock_;
};

// The verdict on a transfer that did not bring a whole body, from what the transfer says.
LiveVerdict NotTransferred(const ReleaseDownload& download, const TAplicativo& app,
                           const std::string& target, uint64_t expectedSize) {
  // The checks below run in order and the first match decides: size bound, https redirect,
  // transfer error, hash failure, redirect verdicts, and finally the generic status 2.
  const std::string redirected = Redirected(download.redirects);
  if (download.result == DownloadResult::TooLarge) {
    return Refuse(NotAuthenticText(app.Nome), "the executable is larger than the statement's " +
                                                  std::to_string(expectedSize) + " bytes" +
                                                  redirected);
  }
  const std::wstring failed = DownloadFailedBoxText(app, download.detail);
  // The https case is recognised by the exact detail text the transfer left.
  if (download.detail == kHttpsRedirectText) {
    return Refuse(failed, "the server redirects the download to an https address, " +
                              Shown(download.redirects.back()) +
                              ", which the updater does not follow");
  }
  if (download.error) {
    try {
      // Rethrowing recovers the Error's type; an exception not derived from Error is not caught
      // here and leaves the function.
      std::rethrow_exception(download.error);
    } catch (const Error& error) {
      if (IsNetworkError(error)) {
        return {2, "cannot fetch the executable: " + Text(error.message()) + redirected};
      }
      if (error.message() == L"Download too slow.") {
        // The stall limit's count is printed with " s" appended.
        const std::string limit = std::to_string(kStallLimit.count()) + " s";
        return Refuse(failed,
                      "the executable's transfer is too slow for the updater, which gives "
                      "up after " +
                          limit + " without a byte, or past the first " + limit + " at under " +
                          std::to_string(kMinBytesPerSecond) + " bytes a second on average; " +
                          std::to_string(download.bytes) + " of " + std::to_string(expectedSize) +
                          " bytes had arrived" + redirected);
      }
      // Any other Error means the server answered but did not serve the file, so it is a refusal
      // and not status 2.
      return Refuse(failed, "the executable " + target + " is not offered: " + ShownError(error) +
                                redirected);
    }
  }
  // The whole body came: no digest to show.
  if (download.hashFailed) {
    // Status 2: the failure lies with the local hash, so nothing is said about the release.
    return {2, "cannot hash the executable: libcrypto's SHA-256 failed" + redirected};
  }
  if (download.lastRedirect == RedirectVerdict::OtherHost) {
    return Refuse(failed, "the server redirects the download to " +
                              Shown(download.redirects.back()) +
                              ", which the updater refuses and asks nothing of: it follows a "
                              "redirect to the update server's own host and port, or to one of "
                              "the allowed redirect hosts (--redirect-hosts), only");
  }
  if (download.lastRedirect == RedirectVerdict::LocalAddress) {
    return Refuse(failed, "the server redirects the download to " +
                              Shown(download.redirects.back()) +
                              ", an allowed redirect host that is a loopback, private or "
                              "link-local address, which the updater refuses from an update "
                              "server that is not one itself");
  }
  // Exceeding kMaxReleaseRedirects by even one redirect gives this refusal.
  if (download.redirects.size() > static_cast<size_t>(kMaxReleaseRedirects)) {
    return Refuse(failed, "the server redirects the download more than " +
                              std::to_string(kMaxReleaseRedirects) +
                              " times, the most the updater follows" + redirected);
  }
  if (download.lastRedirect == RedirectVerdict::Unusable) {
    return Refuse(failed, "the server redirects the download to " +
                              Shown(download.redirects.back()) +
                              ", which the updater does not follow (an http:// address or a path "
                              "from / only)");
  }
  // Any other unfinished result is reported as not reached, status 2.
  return {2, "the executable's transfer failed" + redirected};
}

// A verdict's line with `how` added inside its closing parenthesis, or at its end.
LiveVerdict With(LiveVerdict verdict, const std::string& how) {
  // Example: "would install 1.2 (10 bytes, sha256 ab)" with "; from the fixed name x" becomes "...
  // sha256 ab; from the fixed name x)".
  std::string& line = verdict.line;
  if (!line.empty() && line.back() == ')') {
    line.insert(line.size() - 1, how);
  } else {
    line += how;
  }
  return verdict;
}

// Why the patch was not used, with an installed file named: "" when it was.
std::string NoPatch(const SequenceReport& report, const std::string& file) {
  // Built once and used by the patch cases that name the patch's address.
  const std::string at = "the patch at " + report.patchTarget;
  switch (report.patch) {
    case PatchState::NotTried:
    case PatchState::Used:
    // These give "" because the patch was used or never applied, and HowItCame's source part
    // already covers them.
    case PatchState::WholeAtAddress: return {};
    case PatchState::NoInstalled: return "no patch: nothing at " + file;
    case PatchState::Unreadable: return "no patch: " + file + " cannot be read";
    case PatchState::InstalledLarge:
      return "no patch: " + file + " is over " + std::to_string(kMaxInstalledBytes) + " bytes";
    // The installed file already matches the release, so no patch applies.
    case PatchState::Repair: return "no patch: " + file + " is the release already (a repair)";
    case PatchState::Unavailable: return "no patch: " + report.patchTarget + " serves none";
    case PatchState::OverBound:
      return "no patch: " + at + " is over its bound (half the release, at most " +
             std::to_string(kMaxPatchBytes) + " bytes)";
    case PatchState::Malformed: return "no patch: " + at + " is damaged";
    case PatchState::WrongSize:
      return "no patch: " + at + " makes another size than the statement's";
    case PatchState::OutputFailed: return "no patch: " + at + " writes past the statement's size";
    case PatchState::WrongResult:
      return "no patch: " + at + " makes another SHA-256 than the statement's";
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

// Which name served the bytes, the second look met and, with an installed file named, the
// patch: each as "; ..." for the verdict.
std::string HowItCame(const SequenceReport& report, const std::string* installedFile) {
  std::string how;
  // The source part comes first, then the patch reason, then the second look, each starting with
  // "; ".
  switch (report.source) {
    case ReleaseSource::None: break;
    case ReleaseSource::Patch:
      how += "; from a patch of " + std::to_string(report.patchBytes) + " bytes at " +
             report.patchTarget + ", " + std::to_string(report.bytesTransferred) +
             " bytes transferred";
      break;
    case ReleaseSource::PatchAddressWhole:
      how += "; from the patch address " + report.patchTarget + ", which serves the whole file";
      break;
    case ReleaseSource::ContentAddressed:
      how += "; from the content-addressed name " + report.target;
      break;
    case ReleaseSource::FixedName:
      how += "; from the fixed name " + report.target +
             " (the content-addressed name answers 404 or 410)";
      break;
  }
  // The patch reason appears only when a file was named, since only then could a patch apply.
  if (installedFile) {
    const std::string why = NoPatch(report, *installedFile);
    if (!why.empty()) how += "; " + why;
  }
  switch (report.secondLook) {
    case SecondLook::None:
    // Neither case adds text.
    case SecondLook::VersionsUnsettled: break;
    case SecondLook::VersionsSettled:
      how +=
          "; the answer and the statement named different versions at first and agreed when "
          "asked again";
      break;
    case SecondLook::StatementChanged:
      how +=
          "; the fixed name's file was not the statement's, and the statement asked again had "
          "changed: the second try took it";
      break;
    case SecondLook::StatementUnchanged:
      how +=
          "; the fixed name's file was not the statement's, and the statement asked again was "
          "the same or not one the updater takes";
      break;
  }
  return how;
}

}  // namespace

// Lowercase hex, per the header.
std::string HexDigest(const Sha256Digest& digest) { return Sha256Hex(digest); }

std::string StatementFault(std::string_view statement, const std::vector<EcPoint>* keys,
                           std::wstring_view version) {
  // Decoding first means a malformed statement gets WhyMalformed before any signature or version
  // check runs.
  const std::optional<ReleaseStatement> decoded = DecodeReleaseStatement(statement);
  if (!decoded) return WhyMalformed(statement);
  const std::wstring answer =
      version.empty() ? VersionText(decoded->version) : std::wstring(version);
  const AnySignature any;
  // Built from an empty vector when no keys are given; it is used only when `keys` is non-null.
  const OpenSslStatementChecker checker(keys ? *keys : std::vector<EcPoint>{});
  const StatementCheck check = CheckReleaseStatement(
      statement, keys ? static_cast<const StatementSignatureChecker&>(checker) : any, Vesk().Nome,
      answer, L"", kNoInstalledFile);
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
    case StatementVerdict::FloorUnreadable:  // no installed file here sets a floor
      // All four version-related verdicts share one message, which names the statement's version
      // and the requested one.
      return "it names version " + Text(VersionText(decoded->version)) + ", not " + Text(version);
  }
  // Reached only for a verdict outside those listed.
  return "it is refused";
}

ReleaseDownload FetchRelease(SocketConnector& connector, const RedirectRule& rule,
                             const std::string& target, uint64_t expectedSize,
                             MonotonicClock& clock) {
  // These locals live only for this call, and DownloadRelease returns its result by value; the
  // digest arrives in the result's sha256.
  Discard sink;
  OpenSslStreamHash hash;
  Unwatched progress;
  return DownloadRelease(connector, rule, target, expectedSize, sink, hash, progress, clock);
}

LiveVerdict CheckLiveRelease(SocketConnector& connector, std::string_view hostSetting,
                             std::string_view redirectHosts, const std::vector<EcPoint>& keys,
                             const std::string& keysName, std::wstring_view installed,
                             MonotonicClock& clock, const std::string* installedFile) {
  const TAplicativo& app = Vesk();
  const ServerAddresses addresses = UpdateServerAddresses(hostSetting, app, redirectHosts);
  const std::wstring failed = DownloadFailedText(app.Nome);
  const std::wstring notAuthentic = NotAuthenticText(app.Nome);

  // 1. The version query, as VerificarVersao sends it. The updater decodes the answer with
  // the system's ANSI code page; a version's digits and dots read the same in any of them.
  std::string answerBytes;
  try {
    // Step 1 uses the same request and limits as the worker's version query, so the verdict
    // reflects what the updater would see.
    answerBytes =
        HttpGet(connector, addresses.server, addresses.versionQuery, kVersionQueryLimits, clock);
  } catch (const Error& error) {
    // An unreachable service is status 2; an answer that is an HTTP error is a refusal carrying
    // the client's quoted error box.
    if (IsNetworkError(error)) {
      return {2, "cannot ask the version service: " + Text(error.message())};
    }
    return RefuseShown(ShownErrorBox(error), "the version service answers with an error");
  }
  // Each byte becomes one wide unit, which ReceivedBytes can undo exactly.
  const std::wstring answer = WidenAscii(answerBytes);
  // 2. The comparison, when a version is installed.
  if (!installed.empty()) {
    try {
      // False means the installed version is not older, so nothing is due (status 0) and no
      // statement is fetched.
      if (!CompararVersao(answer, std::wstring(installed))) {
        return {0, "nothing due: the server answers " + Shown(answerBytes)};
      }
    } catch (const Error& error) {
      // The comparison's message carries a piece of the answer: the whole box is quoted.
      return RefuseShown(
          Shown(ReceivedBytes(ErrorBoxText(error.message()))),
          "the answer " + Shown(answerBytes) + " cannot be compared with " + Text(installed));
    }
  }
  // 3. The worker's sequence from the answer on: the statement, a second look where a
  // publication is under way, the patch (with an installed file named), the whole file.
  CheckHost host(connector, addresses, keys, installed, installedFile, clock);
  TransferOutcome outcome;
  SequenceReport report;
  // Fills `outcome` and `report`; the temporary BsdiffPatcher lives until this call returns.
  RunReleaseSequence(host, BsdiffPatcher(), clock, addresses, installed, answer, outcome, &report);
  // NothingDue here means the two disagreed again on the second look, so the run ends with status
  // 0.
  if (outcome.result == TransferResult::NothingDue) {
    return {0, "nothing due for now: the statement names another version than the answer " +
                   Shown(answerBytes) + ", and asked again after " +
                   std::to_string(kSecondLookPause.count() / 1000) +
                   " s they still disagree (a publication under way: the updater ends without "
                   "a box, downloads nothing and tries again at its next start)"};
  }
  const std::string& statement = report.statement;
  // An empty statement in the report means none was accepted from a fetch, so the first fetch's
  // record says why.
  if (statement.empty()) {
    if (host.firstStatementError) {
      try {
        std::rethrow_exception(host.firstStatementError);
      } catch (const Error& error) {
        if (IsNetworkError(error)) {
          return {2, "cannot fetch the statement: " + Text(error.message())};
        }
        return Refuse(failed, "the statement " + addresses.statement +
                                  " is not offered: " + ShownError(error));
      }
    }
    // No error was recorded, so the first fetch answered with an empty body.
    return Refuse(failed, "the statement " + addresses.statement + " is empty");
  }
  const StatementCheck& check = report.check;
  // Decoded again for its fields; the branches other than Malformed dereference it, relying on a
  // non-Malformed verdict meaning the statement decoded.
  const std::optional<ReleaseStatement> decoded = DecodeReleaseStatement(statement);
  switch (check.verdict) {
    case StatementVerdict::Accepted: break;
    case StatementVerdict::Malformed:
      return Refuse(notAuthentic, "the statement does not decode: " + WhyMalformed(statement));
    case StatementVerdict::NotSigned:
      return Refuse(notAuthentic, "the statement is signed by no key of " + keysName);
    case StatementVerdict::OtherApplication:
      return Refuse(notAuthentic, "the statement names the application " + decoded->app);
    case StatementVerdict::OtherVersion:  // the sequence ends with nothing due first
      return Refuse(notAuthentic, "the statement names " + Text(VersionText(decoded->version)) +
                                      " but the answer is " + Shown(Utf8(report.answer)));
    case StatementVerdict::NotNewer:
      return Refuse(notAuthentic, "the statement's " + Text(VersionText(decoded->version)) +
                                      " is not newer than the installed " + Text(installed));
    case StatementVerdict::BelowFloor:  // no installed file here sets a floor
    case StatementVerdict::FloorUnreadable:
      return Refuse(notAuthentic, "the statement's " + Text(VersionText(decoded->version)) +
                                      " is older than the installed executable");
  }
  // 4. The executable, as the worker transfers it, and how it came.
  return With(TransferVerdict(report.download, report.target, check.expected,
                              VersionText(decoded->version)),
              HowItCame(report, installedFile));
}

LiveVerdict TransferVerdict(const ReleaseDownload& download, const std::string& target,
                            const ExpectedFile& expected, std::wstring_view version) {
  const TAplicativo& app = Vesk();
  const std::wstring failed = DownloadFailedText(app.Nome);
  const std::wstring notAuthentic = NotAuthenticText(app.Nome);
  // An unfinished transfer has no usable digest, so NotTransferred judges it from what the
  // transfer reported.
  if (download.result != DownloadResult::Completed) {
    return NotTransferred(download, app, target, expected.size);
  }
  const std::string redirected = Redirected(download.redirects);
  // A short file is a failed download to the installation, whatever its bytes.
  if (download.bytes < expected.size) {
    return Refuse(failed, "the executable is " + std::to_string(download.bytes) +
                              " bytes, the statement's " + std::to_string(expected.size) +
                              "; its SHA-256 " + HexDigest(download.sha256) +
                              " is not the statement's " + HexDigest(expected.sha256) + redirected);
  }
  // Reached only with at least the statement's size of bytes, so a digest mismatch means other
  // content and gets the not-authentic box.
  if (download.sha256 != expected.sha256) {
    return Refuse(notAuthentic, "the executable's SHA-256 " + HexDigest(download.sha256) +
                                    " is not the statement's " + HexDigest(expected.sha256) +
                                    redirected);
  }
  // Status 0; the size, digest and any redirects sit inside the parenthesis, where With later adds
  // how the bytes came.
  return {0, "would install " + Text(version) + " (" + std::to_string(download.bytes) +
                 " bytes, sha256 " + HexDigest(download.sha256) + redirected + ")"};
}
