#pragma once
// A small HTTP/1.1 client for the version query and small fetches: one GET on a fresh
// connection, bounded in size and time by the caller's HttpLimits.
//
// The request is exactly: request line, Content-Type, Host, Accept, User-Agent, empty line.
// Response rules (the errors' texts are named in base/texts.h):
//  - interim 100 responses (with their headers) are skipped, at most maxInterimResponses of
//    them; one more throws Error(kTooManyInterimResponsesText);
//  - a final status 200..299 succeeds; 204 has an empty body;
//  - any other final status (1xx, 3xx, 4xx, 5xx) throws HttpProtocolError whose message is
//    the status line as received, without its line break; its body is not read; no
//    redirect is followed;
//  - a first line that is no status line ("HTTP/<digits>.<digits> <3 digits>[ <reason>]")
//    throws Error(InvalidResponseText) with the line quoted:
//    control characters, '"', '\' and bytes above 0x7E escaped, cut after kQuotedBytes;
//  - the body is read by Transfer-Encoding: chunked, else by Content-Length, else up to
//    the close;
//  - the connection closing before the status line, or before a body delimited by
//    length or chunks is complete, throws Error(kConnectionClosedText);
//  - socket failures throw SocketError (Windows Sockets numbers), the network's own
//    timeout (10060) among them.
// Limits, each with an error of its own:
//  - a status, header, trailer or chunk-size line longer than maxLineBytes (its line break
//    not counted): kResponseLineTooLongText;
//  - status and header lines of every response, interim ones included, and the chunk
//    trailers, with their line breaks, over maxHeaderBytes: kResponseHeaderTooLargeText;
//  - a body over maxBodyBytes, or chunk-size lines and the line breaks after chunk data
//    over maxChunkFramingBytes (tiny chunks would otherwise let a bounded body cost
//    unbounded bytes): kResponseBodyTooLargeText, refused on the announcement where the
//    size is announced;
//  - no connection within connectTimeout: kConnectTimedOutText;
//  - no data within readTimeout while a piece of the response is awaited: kReadTimedOutText;
//  - the whole request, from the start of the connect to the last byte, over
//    requestTimeout: kRequestTimedOutText.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "update/clock.h"
#include "update/socket.h"

struct ServerAddress;  // update/server_addresses.h
class TransferPace;    // update/transfer_pace.h

struct HttpLimits {
  size_t maxLineBytes;
  size_t maxHeaderBytes;
  int maxInterimResponses;
  size_t maxChunkFramingBytes;
  size_t maxBodyBytes;
  std::chrono::milliseconds connectTimeout;
  std::chrono::milliseconds readTimeout;
  std::chrono::milliseconds requestTimeout;

  constexpr HttpLimits WithMaxBody(size_t bytes) const {
    HttpLimits limits = *this;
    limits.maxBodyBytes = bytes;
    return limits;
  }
};

// kResponseBodyTooLargeText for the body itself past maxBodyBytes, announced or arrived (its
// chunk framing over budget is a plain Error of the same text).
class BodyOverLimit : public Error {
 public:
  BodyOverLimit();
};

// How much of a line an error message quotes.
inline constexpr size_t kQuotedBytes = 80;

// The version query: an answer of a few bytes, allowed up to 1 MiB.
inline constexpr HttpLimits kVersionQueryLimits = [] {
  HttpLimits limits{};
  limits.maxLineBytes = 8 * 1024;
  limits.maxHeaderBytes = 64 * 1024;
  limits.maxInterimResponses = 8;
  limits.maxChunkFramingBytes = 64 * 1024;
  limits.maxBodyBytes = 1024 * 1024;
  // Longer than the system's own attempt (about 21 s on Windows: three SYNs) with every
  // attempt's head start (RaceConnect, update/connect_race.h) added: an address that never answers
  // ends with the system's 10060 in the box, as a dropped connection would.
  limits.connectTimeout = std::chrono::seconds(30);
  limits.readTimeout = std::chrono::seconds(30);
  limits.requestTimeout = std::chrono::seconds(60);
  return limits;
}();

// A small file such as the detached signature; callers narrow the body to what they take.
inline constexpr HttpLimits kSmallFetchLimits = [] {
  HttpLimits limits = kVersionQueryLimits;
  limits.maxBodyBytes = 64 * 1024;
  limits.requestTimeout = std::chrono::seconds(30);
  return limits;
}();

// `bytes` between double quotes as the error messages above quote them: control characters,
// '"', '\' and bytes above 0x7E escaped, cut after `most` bytes ("..." then).
std::wstring QuotedBytes(std::string_view bytes, size_t most);

// The exact request bytes; `extraHeaders` (whole lines, each ended by CRLF) come last.
std::string BuildGetRequest(std::string_view target, std::string_view hostHeader,
                            std::string_view extraHeaders = {});

// Reads one final response from `socket` by the rules above and returns its body bytes; the
// whole-request limit counts from this call.
std::string ReadResponseBody(Socket& socket, const HttpLimits& limits,
                             MonotonicClock& clock = SystemClock());

// Connects, sends the request for `target`, and returns the body of the final response.
std::string HttpGet(SocketConnector& connector, const ServerAddress& server,
                    std::string_view target, const HttpLimits& limits,
                    MonotonicClock& clock = SystemClock());

// A small file (the detached signature): the body of a 2xx answer within `limits`, or
// nullopt when the answer is anything else (error status, empty, over a limit, a socket
// error).
std::optional<std::string> FetchSmallBody(SocketConnector& connector, const ServerAddress& server,
                                          std::string_view target, const HttpLimits& limits,
                                          MonotonicClock& clock = SystemClock());

// Where a streamed body goes (StreamGet), piece by piece as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final answer's body is about to come: its announced length, or nullopt for chunks.
  virtual void Begin(std::optional<uint64_t> length) = 0;
  // The body's next bytes, in order. May throw to stop the transfer.
  virtual void Take(const char* bytes, size_t size) = 0;
};

// A file too large to hold: one response read by the rules above but for these, and its body
// handed to `sink` as it arrives:
//  - status 200 is the one success; its body must come in chunks or with a Content-Length
//    (anything else: Error(kNoLengthNorChunksText));
//  - 301, 302, 303, 307 and 308 with a Location return that header's value, its body unread;
//    without one, and any other status, HttpProtocolError as above;
//  - a body over maxBodyBytes: kResponseBodyTooLargeText, an announced one before any of it
//    is taken;
//  - no read or whole-request limit: every wait is bounded by `pace` (TransferPace), which
//    counts each byte received, and ends in Error(kDownloadTooSlowText) once the transfer is
//    too slow.
std::optional<std::string> ReadStreamedResponse(Socket& socket, const HttpLimits& limits,
                                                TransferPace& pace, BodySink& sink,
                                                MonotonicClock& clock = SystemClock());

// Connects within limits.connectTimeout, sends the GET for `target` with `extraHeaders`, and
// reads the answer as ReadStreamedResponse does.
std::optional<std::string> StreamGet(SocketConnector& connector, const ServerAddress& server,
                                     std::string_view target, std::string_view extraHeaders,
                                     const HttpLimits& limits, TransferPace& pace, BodySink& sink,
                                     MonotonicClock& clock = SystemClock());
