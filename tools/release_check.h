#pragma once
// What the release scripts ask of the updater's own code, natively: whether a statement is
// one the updater takes, and what an updater built with a key file would do with a live
// server. Everything but the signature primitive and SHA-256 (libcrypto here, CNG there) is
// the updater's code: the version request and its limits, the comparison, the statement's
// fetch, parser and checks, and the executable's transfer (its redirects, size bound and
// pace) and digest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/expected_file.h"
#include "update/http_client.h"
#include "update/redirect_rule.h"
#include "update/release_download.h"
#include "update/release_statement.h"
#include "update/server_addresses.h"
#include "update/signature_format.h"

// Why `statement` is not one the updater would take as VESK's release `version` (empty
// `version`: any), or "" when it is. With `keys`, one of them must have signed it; without,
// the signature is decoded but not verified (a site that does not know the keys).
std::string StatementFault(std::string_view statement, const std::vector<EcPoint>* keys,
                           std::wstring_view version);

// The executable's transfer from `target` as the worker makes it (DownloadRelease: its
// request, redirects by `rule`, bound by `expectedSize` and pace on `clock`), hashed with
// libcrypto as the bytes arrive and kept nowhere. The one place the check-release transfer
// happens.
ReleaseDownload FetchRelease(SocketConnector& connector, const RedirectRule& rule,
                             const std::string& target, uint64_t expectedSize,
                             MonotonicClock& clock = SystemClock());

// Every piece of a verdict that came from the server (the version answer, a status line, a
// Location, a box's text that carries them) is shown as the client quotes bytes
// (QuotedBytes: printable ASCII as it is, everything else \xNN, between double quotes), at
// most this many bytes of each, so that no server byte reaches the maker's terminal raw.
inline constexpr size_t kShownServerBytes = 200;

// The verdict of tools/release/check-release.sh: exit status 0 (would install, or nothing due),
// 1 (would refuse), 2 (the server cannot be reached), and its one line.
struct LiveVerdict {
  int status = 2;
  std::string line;
};

// What an updater of `hostSetting` ("host" or "host:port") and `redirectHosts` (its
// UPDATE_REDIRECT_HOSTS) built with `keys` (read from `keysName`, named in the verdict) would
// do, installed at `installed` (empty: none given), through the worker's own sequence
// (update/release_sequence.h): the verdict says which name served the bytes and which second
// look the run met; with `installedFile` (the installed executable's path), whether the patch
// would be used, of how many bytes, or why not. Every time bound runs on `clock`.
LiveVerdict CheckLiveRelease(SocketConnector& connector, std::string_view hostSetting,
                             std::string_view redirectHosts, const std::vector<EcPoint>& keys,
                             const std::string& keysName, std::wstring_view installed,
                             MonotonicClock& clock = SystemClock(),
                             const std::string* installedFile = nullptr);

// The verdict on the executable's transfer `download` of `target`, against the file the
// statement announces (`expected`) for the release `version`: a digest is shown only for a
// transfer that brought a whole body and finished its hash.
LiveVerdict TransferVerdict(const ReleaseDownload& download, const std::string& target,
                            const ExpectedFile& expected, std::wstring_view version);

// Lowercase hex of a digest.
std::string HexDigest(const Sha256Digest& digest);
