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
//    control characters, '"', '\' and bytes above 0x7E escaped, cut after 80 bytes;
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

// The version query: an answer of a few bytes, allowed up to 1 MiB.
inline constexpr HttpLimits kVersionQueryLimits = [] {
  HttpLimits limits{};
  limits.maxLineBytes = 8 * 1024;
  limits.maxHeaderBytes = 64 * 1024;
  limits.maxInterimResponses = 8;
  limits.maxChunkFramingBytes = 64 * 1024;
  limits.maxBodyBytes = 1024 * 1024;
  // Longer than the system's own attempt (about 21 s on Windows: three SYNs) with every
  // attempt's head start (RaceConnect) added: an address that never answers ends with the
  // system's 10060 in the box, as a dropped connection would.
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

// The client's notion of now, so tests can drive the whole-request limit.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};
MonotonicClock& SteadyClock();

// A connected stream socket.
class Socket {
 public:
  virtual ~Socket() = default;
  // Throws SocketError on failure.
  virtual void SendAll(std::string_view bytes) = 0;
  // Waits at most `wait` for data: nullopt when none came in that time, 0 when the peer
  // has closed the connection, else the bytes received (1..capacity). Throws SocketError
  // on failure, the network's own timeout included. A wait that ends empty gives the
  // connection up: it is closed, and any later call throws SocketError(10038).
  virtual std::optional<size_t> Receive(char* buffer, size_t capacity,
                                        std::chrono::milliseconds wait) = 0;
};

class SocketConnector {
 public:
  virtual ~SocketConnector() = default;
  // Resolves and connects within `wait`; nullptr when the attempt had not succeeded in that
  // time. Throws SocketError (getaddrinfo's own number for a resolver failure, 10061 for a
  // refusal...).
  virtual std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port,
                                          std::chrono::milliseconds wait) = 0;
};

// The system's half of a connection to every address of a host (RaceConnect): each real
// connector implements it with non-blocking sockets, tests with a double.
class ConnectAttempts {
 public:
  struct Finished {
    size_t address;  // the attempt's index into the resolver's answer
    int error;       // 0: connected; else the attempt's Windows Sockets error number
  };
  virtual ~ConnectAttempts() = default;
  // Resolves host:port and returns how many addresses came, kept in the resolver's order.
  // Throws SocketError with the resolver's own number.
  virtual size_t Resolve(const std::string& host, uint16_t port) = 0;
  // Starts connecting to address `address` without waiting: 0 when under way, else the
  // error number of an attempt that failed at once.
  virtual int Start(size_t address) = 0;
  // Waits at most `wait` for any attempt under way to end; nullopt when none ended in that
  // time. An attempt reported here is no longer under way.
  virtual std::optional<Finished> WaitForAny(std::chrono::milliseconds wait) = 0;
  // The connected socket of `address`; every other attempt is closed.
  virtual std::unique_ptr<Socket> Keep(size_t address) = 0;
  // Closes every attempt still under way.
  virtual void CloseAll() = 0;
};

// Head start of one address over the next (RFC 8305's Connection Attempt Delay).
inline constexpr std::chrono::milliseconds kConnectAttemptDelay{250};
// Addresses tried at most, from the resolver's first: one socket each, waited for together
// (select() on Windows takes 64 sockets at most).
inline constexpr size_t kMaxConnectAttempts = 16;

// Connects to the addresses of `host` in the resolver's order, IPv6 and IPv4 alike, in the
// manner of RFC 8305: the next address is tried kConnectAttemptDelay after the previous
// attempt began, or at once when that one failed; the first to connect wins and the others
// are closed. nullptr when none had connected within `wait` (every attempt closed then).
// When every address failed, throws SocketError with the last failure's number (a resolver
// with no address: 11001).
std::unique_ptr<Socket> RaceConnect(ConnectAttempts& attempts, const std::string& host,
                                    uint16_t port, std::chrono::milliseconds wait,
                                    MonotonicClock& clock = SteadyClock());

// `bytes` between double quotes as the error messages above quote them: control characters,
// '"', '\' and bytes above 0x7E escaped, cut after `most` bytes ("..." then).
std::wstring QuotedBytes(std::string_view bytes, size_t most);

// The exact request bytes; `extraHeaders` (whole lines, each ended by CRLF) come last.
std::string BuildGetRequest(std::string_view target, std::string_view hostHeader,
                            std::string_view extraHeaders = {});

// Reads one final response from `socket` by the rules above and returns its body bytes; the
// whole-request limit counts from this call.
std::string ReadResponseBody(Socket& socket, const HttpLimits& limits,
                             MonotonicClock& clock = SteadyClock());

// Connects, sends the request for `target`, and returns the body of the final response.
std::string HttpGet(SocketConnector& connector, const ServerAddress& server,
                    std::string_view target, const HttpLimits& limits,
                    MonotonicClock& clock = SteadyClock());

// A small file (the detached signature): the body of a 2xx answer within `limits`, or
// nullopt when the answer is anything else (error status, empty, over a limit, a socket
// error).
std::optional<std::string> FetchSmallBody(SocketConnector& connector, const ServerAddress& server,
                                          std::string_view target, const HttpLimits& limits,
                                          MonotonicClock& clock = SteadyClock());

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
                                                MonotonicClock& clock = SteadyClock());

// Connects within limits.connectTimeout, sends the GET for `target` with `extraHeaders`, and
// reads the answer as ReadStreamedResponse does.
std::optional<std::string> StreamGet(SocketConnector& connector, const ServerAddress& server,
                                     std::string_view target, std::string_view extraHeaders,
                                     const HttpLimits& limits, TransferPace& pace, BodySink& sink,
                                     MonotonicClock& clock = SteadyClock());
