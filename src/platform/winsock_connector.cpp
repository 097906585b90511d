/*
 * Connects TCP sockets through Windows Sockets for the HTTP client: the connector starts and
 * cleans up Winsock, Connect resolves host and port and tries each address in turn, and
 * WinsockSocket owns the connected socket, sending whole buffers and receiving under the read
 * timeout set at connect. Failures throw SocketError with the Winsock code.
 */
#include "platform/winsock_connector.h"

#include "platform/win_handles.h"  // winsock2.h before windows.h

#include <ws2tcpip.h>

#include <string>

#include "update/errors.h"

namespace {

class WinsockSocket final : public Socket {
 public:
  explicit WinsockSocket(UniqueSocket socket) : socket_(std::move(socket)) {}

  void SendAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      // send takes an int length, so large views go in pieces of at most 0x10000000 bytes, and a
      // short send leaves the rest for the next pass.
      int piece = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<int>(bytes.size());
      int sent = ::send(socket_.get(), bytes.data(), piece, 0);
      if (sent == SOCKET_ERROR) throw SocketError(::WSAGetLastError());
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }

  size_t Receive(char* buffer, size_t capacity) override {
    int want = capacity > 0x10000000 ? 0x10000000 : static_cast<int>(capacity);
    int got = ::recv(socket_.get(), buffer, want, 0);
    if (got == SOCKET_ERROR) {
      int error = ::WSAGetLastError();
      // SO_RCVTIMEO expired. The socket is unusable afterwards; it is dropped with the error.
      if (error == WSAETIMEDOUT) throw Error(L"Read timed out.");
      throw SocketError(error);
    }
    // Zero means the peer has closed the connection in order.
    return static_cast<size_t>(got);
  }

 private:
  UniqueSocket socket_;
};

// Frees getaddrinfo's list when Connect leaves, whether by return or by throw.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

}  // namespace

WinsockConnector::WinsockConnector() {
  WSADATA data;
  int error = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (error != 0) throw SocketError(error);
}

WinsockConnector::~WinsockConnector() { ::WSACleanup(); }

std::unique_ptr<Socket> WinsockConnector::Connect(const std::string& host, uint16_t port,
                                                  std::chrono::milliseconds readTimeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddressList addresses;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses.head) != 0 ||
      addresses.head == nullptr) {
    throw SocketError(WSAHOST_NOT_FOUND);
  }

  // Zero means no limit, as for SO_RCVTIMEO itself.
  DWORD timeout = readTimeout.count() > 0 ? static_cast<DWORD>(readTimeout.count()) : 0;
  int lastError = WSAECONNREFUSED;
  for (addrinfo* ai = addresses.head; ai != nullptr; ai = ai->ai_next) {
    // A failed socket or connect moves on to the next address, and the UniqueSocket closes the
    // failed one.
    UniqueSocket socket(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!socket) {
      lastError = ::WSAGetLastError();
      continue;
    }
    if (::connect(socket.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == SOCKET_ERROR) {
      lastError = ::WSAGetLastError();
      continue;
    }
    // The timeout is set after connecting, so it bounds reads only; failing to set it throws
    // rather than trying the next address.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                     sizeof timeout) == SOCKET_ERROR) {
      throw SocketError(::WSAGetLastError());
    }
    return std::make_unique<WinsockSocket>(std::move(socket));
  }
  throw SocketError(lastError);
}
