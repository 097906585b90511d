#pragma once
// Windows Sockets implementation of the HTTP client's connection.
#include "update/http_client.h"

class WinsockConnector final : public SocketConnector {
 public:
  WinsockConnector();   // WSAStartup
  ~WinsockConnector();  // WSACleanup
  std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port,
                                  std::chrono::milliseconds readTimeout) override;
};
