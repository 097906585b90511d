#pragma once
// The release's transfer into the file it was given, on our own HTTP client.
//
// Rules:
//  - one GET of the release's target on a fresh connection to the update server, with
//    "Cache-Control: no-cache" and "Pragma: no-cache", so that any cache on the way asks the
//    server again; the answer is read as ReadStreamedResponse (update/http_client.h) says;
//  - a redirect is followed, at most kMaxReleaseRedirects times, where NextRedirect
//    (update/redirect_rule.h) says, on the rule the caller gives: the update server's own
//    host and port and the build's allowed hosts. The bytes are checked against the
//    statement, not the address, but a redirect must not make the updater ask anything of
//    another machine or service. A redirect to "https://" fails with kHttpsRedirectText
//    (base/texts.h) as the failure's detail; any other Location not followed, and a redirect
//    past the limit, fail, nothing more asked;
//  - the body's bytes go to the sink and the hash as they arrive; the progress is reported
//    (position and maximum: the announced length, or the statement's size for a chunked body)
//    when the body begins, then after a piece that brings the count kReportsPerTransfer-th
//    of the maximum (at least kReportStepBytes) past the last report, that ends the body, or
//    that comes kReportInterval or more after the last report; a report answered with "stop"
//    ends the transfer (Stopped);
//  - more bytes than the statement's size, announced or arrived: TooLarge, at once;
//  - the time bound is TransferPace's (update/transfer_pace.h), from the first connect over
//    every answer; the connect itself within the client's connect limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "update/http_client.h"
#include "update/redirect_rule.h"
#include "update/server_addresses.h"
#include "update/signature_format.h"

inline constexpr int kMaxReleaseRedirects = 5;
inline constexpr uint64_t kReportsPerTransfer = 128;
inline constexpr uint64_t kReportStepBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kReportInterval{100};

// The file the transfer created for the release.
class ReleaseSink {
 public:
  virtual ~ReleaseSink() = default;
  // False when the bytes could not be written.
  virtual bool Write(const char* bytes, size_t size) = 0;
};

// SHA-256 over the bytes as they arrive.
class StreamHash {
 public:
  virtual ~StreamHash() = default;
  virtual bool Add(const char* bytes, size_t size) = 0;
  virtual bool Finish(Sha256Digest& digest) = 0;
};

// The window's progress object; false stops the transfer.
class ReleaseProgress {
 public:
  virtual ~ReleaseProgress() = default;
  virtual bool Report(uint64_t position, uint64_t maximum) = 0;
};

enum class DownloadResult {
  Completed,  // a whole body, written and hashed
  Failed,     // no connection, an error status, cut short, too slow, a write or hash failure
  TooLarge,   // more than the statement's size
  Stopped,    // the progress object said stop
};
struct ReleaseDownload {
  DownloadResult result = DownloadResult::Failed;
  std::wstring detail;    // for the user, beyond "download failed"; mostly empty
  uint64_t bytes = 0;     // body bytes written
  Sha256Digest sha256{};  // of those bytes, when Completed
  // What the release tools tell the maker beyond the result (the user sees only `detail`):
  std::vector<std::string> redirects;  // each Location answered, in order, followed or not
  // The rule's verdict on the last Location; Follow when none ended the transfer.
  RedirectVerdict lastRedirect = RedirectVerdict::Follow;
  bool hashFailed = false;   // the whole body came, but its digest could not be finished
  std::exception_ptr error;  // the client's Error that ended a Failed transfer
};

// The request headers the release's GET adds to the client's own.
inline constexpr const char* kReleaseRequestHeaders =
    "Cache-Control: no-cache\r\nPragma: no-cache\r\n";

// The client's limits for the release: the version query's, the body bounded by the
// statement's size.
HttpLimits ReleaseLimits(uint64_t expectedSize);

// From `target` on `rule.server`.
ReleaseDownload DownloadRelease(SocketConnector& connector, const RedirectRule& rule,
                                const std::string& target, uint64_t expectedSize, ReleaseSink& sink,
                                StreamHash& hash, ReleaseProgress& progress,
                                MonotonicClock& clock = SystemClock());
