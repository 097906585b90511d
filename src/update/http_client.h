#pragma once
// A small HTTP/1.1 client for the version query: one GET on a fresh connection.
//
// The request is exactly: request line, Content-Type, Host, Accept, User-Agent, empty line.
// Response rules:
//  - interim 100 responses (with their headers) are skipped;
//  - a final status 200..299 succeeds; 204 has an empty body;
//  - any other final status (1xx, 3xx, 4xx, 5xx) throws HttpProtocolError whose message is
//    the status line as received, without its line break; its body is not read; no
//    redirect is followed;
//  - the body is read by Transfer-Encoding: chunked, else by Content-Length, else up to
//    the close; there is no size limit;
//  - the connection closing before the status line, or before a body delimited by
//    length or chunks is complete, throws Error("Connection Closed Gracefully.");
//  - a read that waits longer than the limit throws Error("Read timed out.");
//  - socket failures throw SocketError (Windows Sockets numbers);
//  - a body longer than the caller's limit (none for the version query) throws
//    Error("Response body too large.") without reading the rest.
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

// A connected stream socket. Receive returns 0 when the peer has closed the connection.
// Both throw SocketError on failure; Receive throws Error("Read timed out.") when no data
// arrives within the connection's read limit.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual void SendAll(std::string_view bytes) = 0;
  virtual size_t Receive(char* buffer, size_t capacity) = 0;
};

class SocketConnector {
 public:
  virtual ~SocketConnector() = default;
  // Resolves and connects; throws SocketError (11001 for an unknown host, 10061 refused...).
  virtual std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port,
                                          std::chrono::milliseconds readTimeout) = 0;
};

// The exact request bytes.
std::string BuildGetRequest(std::string_view target, std::string_view hostHeader);

// Reads one final response from `socket` by the rules above and returns its body bytes.
std::string ReadResponseBody(Socket& socket, size_t maxBodyBytes = SIZE_MAX);

// Connects, sends the request for `target`, and returns the body of the final response.
std::string HttpGet(SocketConnector& connector, const ServerAddress& server,
                    std::string_view target, std::chrono::milliseconds readTimeout,
                    size_t maxBodyBytes = SIZE_MAX);

// A small file (the detached signature): the body of a 2xx answer of at most
// `maxBodyBytes`, or nullopt when the answer is anything else (error status, empty, too
// large, a socket error, a read that waits past the limit).
std::optional<std::string> FetchSmallBody(SocketConnector& connector, const ServerAddress& server,
                                          std::string_view target,
                                          std::chrono::milliseconds readTimeout,
                                          size_t maxBodyBytes);
