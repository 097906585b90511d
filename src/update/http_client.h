#pragma once
// A small HTTP/1.1 client for the version query and small fetches: one GET on a fresh
// connection, bounded in size and time by the caller's HttpLimits.
//
// The request is exactly: request line, Content-Type, Host, Accept, User-Agent, empty line.
// Response rules:
//  - interim 100 responses (with their headers) are skipped, at most maxInterimResponses of
//    them; one more throws Error("Too many interim responses.");
//  - a final status 200..299 succeeds; 204 has an empty body;
//  - any other final status (1xx, 3xx, 4xx, 5xx) throws HttpProtocolError whose message is
//    the status line as received, without its line break; its body is not read; no
//    redirect is followed;
//  - a first line that is no status line ("HTTP/<digits>.<digits> <3 digits>[ <reason>]")
//    throws Error("Invalid response from the server: \"<line>\".") with the line quoted:
//    control characters, '"', '\' and bytes above 0x7E escaped, cut after 80 bytes;
//  - the body is read by Transfer-Encoding: chunked, else by Content-Length, else up to
//    the close;
//  - the connection closing before the status line, or before a body delimited by
//    length or chunks is complete, throws Error("Connection Closed Gracefully.");
//  - socket failures throw SocketError (Windows Sockets numbers), the network's own
//    timeout (10060) among them.
// Limits, each with an error of its own:
//  - a status, header, trailer or chunk-size line longer than maxLineBytes (its line break
//    not counted): "Response line too long.";
//  - status and header lines of every response, interim ones included, and the chunk
//    trailers, with their line breaks, over maxHeaderBytes: "Response header too large.";
//  - a body over maxBodyBytes, or chunk-size lines and the line breaks after chunk data
//    over maxChunkFramingBytes (tiny chunks would otherwise let a bounded body cost
//    unbounded bytes): "Response body too large.", refused on the announcement where the
//    size is announced;
//  - no connection within connectTimeout: "Connect timed out.";
//  - no data within readTimeout while a piece of the response is awaited: "Read timed out.";
//  - the whole request, from the start of the connect to the last byte, over
//    requestTimeout: "Request timed out.".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Where the update server is: "host" (port 80) or "host:port" (test builds).
struct ServerAddress {
  std::string host;        // what to connect to
  uint16_t port = 80;
  std::string hostHeader;  // the Host header: the setting as given ("host" or "host:port")
};
ServerAddress ParseServerAddress(std::string_view authority);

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

// The version query: an answer of a few bytes, allowed up to 1 MiB.
inline constexpr HttpLimits kVersionQueryLimits = [] {
  HttpLimits limits{};
  limits.maxLineBytes = 8 * 1024;
  limits.maxHeaderBytes = 64 * 1024;
  limits.maxInterimResponses = 8;
  limits.maxChunkFramingBytes = 64 * 1024;
  limits.maxBodyBytes = 1024 * 1024;
  limits.connectTimeout = std::chrono::seconds(20);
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
  // on failure, the network's own timeout included.
  virtual std::optional<size_t> Receive(char* buffer, size_t capacity, std::chrono::milliseconds wait) = 0;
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

// The exact request bytes.
std::string BuildGetRequest(std::string_view target, std::string_view hostHeader);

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
