#pragma once
// A POSIX implementation of the HTTP client's connection: the client natively, against real
// sockets, for its unit tests and for the release tools (tools/vesk_release check). Errors
// carry Windows Sockets numbers, as on Windows.
#include "update/socket.h"

class PosixConnector final : public SocketConnector {
 public:
  std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port,
                                  std::chrono::milliseconds wait) override;
};

// The Windows Sockets number for a POSIX errno value.
int WinsockErrorFromErrno(int error);
// The number Windows' getaddrinfo gives for a failure that glibc's reports as `result`.
int WinsockErrorFromResolver(int result, int savedErrno);
