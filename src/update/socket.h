#pragma once
// The seams between the HTTP client and the system's sockets: a connected stream and the
// connector that makes one. Each system implements them (update/win/winsock_connector.h,
// tools/posix_socket.h); tests use doubles (tests/common/memory_socket.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
