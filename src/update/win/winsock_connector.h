#pragma once
// Windows Sockets implementation of the HTTP client's connection.
//
// Every address of the host is tried (RaceConnect). Waits are our own and tell themselves
// apart from the network's: each connect is made non-blocking, its end signalled on an event
// of its own (WSAEventSelect), and the attempts are waited for together in one
// WaitForMultipleObjects, whatever service provider each socket belongs to (select() takes
// one provider's sockets only), and closed when the limit passes; a receive is an overlapped
// WSARecv into a buffer of the socket's own, waited for on its event, its count taken from
// the overlapped result. A wait that passes its limit never relies on cancellation: the
// socket is closed, which ends every pending operation, and only then is the receive's end
// collected (a layered provider that is not an IFS provider, common on Vista and 7, may
// ignore CancelIoEx). SO_RCVTIMEO is not used: its expiry reads as 10060, the number of a
// connection the network itself dropped. The overlapped receive also keeps a reset that came
// before it was posted as 10054 under Wine, where recv() after select() reads it as a clean
// close.
#include <memory>

#include "update/connect_race.h"
#include "update/socket.h"

class WinsockConnector final : public SocketConnector {
 public:
  WinsockConnector();   // WSAStartup
  ~WinsockConnector();  // WSACleanup
  // The resolver's time counts against `wait`, but getaddrinfo itself cannot be cut short.
  std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port,
                                  std::chrono::milliseconds wait) override;
};

// The system's half of the race as WinsockConnector runs it; each Resolve adds its addresses
// after those of the calls before, so one race can hold the addresses of several names.
std::unique_ptr<ConnectAttempts> MakeWinsockAttempts();
