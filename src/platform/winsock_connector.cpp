// Placeholder until the Windows Sockets connector lands.
#include "platform/winsock_connector.h"

#include "update/errors.h"

WinsockConnector::WinsockConnector() = default;
WinsockConnector::~WinsockConnector() = default;
std::unique_ptr<Socket> WinsockConnector::Connect(const std::string&, uint16_t, std::chrono::milliseconds) {
  throw SocketError(10093);
}
