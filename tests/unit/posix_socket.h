#pragma once
// A POSIX implementation of the HTTP client's connection, so the client can be tested
// natively against real sockets. Errors carry Windows Sockets numbers, as on Windows.
#include "update/http_client.h"

class PosixConnector final : public SocketConnector {
 public:
  // A read limit of zero or less waits without end.
  std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port,
                                  std::chrono::milliseconds readTimeout) override;
};

// The Windows Sockets number for a POSIX errno value.
int WinsockErrorFromErrno(int error);
