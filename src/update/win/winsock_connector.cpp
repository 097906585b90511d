#include "update/win/winsock_connector.h"

#include "platform/socket_handles.h"  // winsock2.h before windows.h
#include "platform/kernel_handles.h"
#include "platform/wait_time.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/dll_search.h"
#include "base/errors.h"
#include "update/connect_race.h"

namespace {

using std::chrono::milliseconds;

class WinsockSocket final : public Socket {
 public:
  WinsockSocket(UniqueSocket socket, UniqueNullHandle event)
      : socket_(std::move(socket)), event_(std::move(event)) {}

  void SendAll(std::string_view bytes) override {
    if (!socket_) throw SocketError(WSAENOTSOCK);
    while (!bytes.empty()) {
      int piece = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<int>(bytes.size());
      int sent = ::send(socket_.get(), bytes.data(), piece, 0);
      if (sent == SOCKET_ERROR) throw SocketError(::WSAGetLastError());
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }

  std::optional<size_t> Receive(char* buffer, size_t capacity, milliseconds wait) override {
    if (!socket_) throw SocketError(WSAENOTSOCK);  // given up by an earlier wait
    WSABUF piece;
    piece.len = capacity > 0x10000000 ? 0x10000000 : static_cast<ULONG>(capacity);
    piece.buf = buffer;
    DWORD got = 0;
    DWORD flags = 0;
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = event_.get();
    ::ResetEvent(event_.get());
    if (::WSARecv(socket_.get(), &piece, 1, &got, &flags, &overlapped, nullptr) == 0) return got;
    const int error = ::WSAGetLastError();
    if (error != WSA_IO_PENDING) throw SocketError(error);

    const DWORD waited = ::WaitForSingleObject(event_.get(), WaitMilliseconds(wait));
    if (waited == WAIT_OBJECT_0) {
      if (!::WSAGetOverlappedResult(socket_.get(), &overlapped, &got, FALSE, &flags))
        throw SocketError(::WSAGetLastError());
      return got;
    }
    const DWORD waitError = waited == WAIT_FAILED ? ::GetLastError() : 0;
    // Not over in time: the connection is given up. Closing the socket ends every operation
    // pending on it, whatever provider stands in between; a cancellation (CancelIoEx) may be
    // ignored by a layered provider that is not an IFS provider, and the receive would then
    // stay pending for as long as the server stays silent.
    socket_.reset();
    // Its end, signalled on the event, must come before `overlapped` and `buffer` go. What
    // it brought, if anything came at the last moment, came too late.
    ::WaitForSingleObject(event_.get(), INFINITE);
    if (waitError != 0) throw SocketError(static_cast<int>(waitError));
    return std::nullopt;
  }

 private:
  UniqueSocket socket_;
  UniqueNullHandle event_;  // signalled when a receive is over
};

// One non-blocking socket per address, waited for together with select(): a connection
// shows as writable, a failure as an exception.
class WinsockAttempts final : public ConnectAttempts {
 public:
  size_t Resolve(const std::string& host, uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    // getaddrinfo answers with the Windows Sockets number itself (11001, 11002, 11004...).
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, list_.put());
    if (resolved != 0) throw SocketError(resolved);
    for (addrinfo* ai = list_.get(); ai != nullptr; ai = ai->ai_next) addresses_.push_back(ai);
    return addresses_.size();
  }

  int Start(size_t address) override {
    const addrinfo& ai = *addresses_.at(address);
    UniqueSocket socket(::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED));
    if (!socket) return ::WSAGetLastError();
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket.get(), FIONBIO, &nonBlocking) == SOCKET_ERROR)
      return ::WSAGetLastError();
    if (::connect(socket.get(), ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) return error;
    }
    underWay_.emplace_back(address, std::move(socket));  // one connected at once is writable now
    return 0;
  }

  std::optional<Finished> WaitForAny(milliseconds wait) override {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const auto& attempt : underWay_) {
      FD_SET(attempt.second.get(), &writable);
      FD_SET(attempt.second.get(), &failed);
    }
    const DWORD ms = WaitMilliseconds(wait);
    timeval limit{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR) throw SocketError(::WSAGetLastError());
    if (ready == 0) return std::nullopt;
    for (size_t i = 0; i < underWay_.size(); ++i) {
      const SOCKET socket = underWay_[i].second.get();
      int error = 0;
      if (FD_ISSET(socket, &failed)) {
        int length = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
                SOCKET_ERROR ||
            error == 0) {
          error = WSAECONNREFUSED;
        }
      } else if (!FD_ISSET(socket, &writable)) {
        continue;
      }
      const Finished ended{underWay_[i].first, error};
      if (error == 0) connected_ = std::move(underWay_[i]);
      underWay_.erase(underWay_.begin() + static_cast<std::ptrdiff_t>(i));
      return ended;
    }
    return std::nullopt;
  }

  std::unique_ptr<Socket> Keep(size_t address) override {
    CloseAll();
    if (connected_.first != address || !connected_.second) throw SocketError(WSAEINVAL);
    UniqueSocket socket = std::move(connected_.second);
    u_long nonBlocking = 0;
    if (::ioctlsocket(socket.get(), FIONBIO, &nonBlocking) == SOCKET_ERROR)
      throw SocketError(::WSAGetLastError());
    UniqueNullHandle event(::WSACreateEvent());
    if (!event) throw SocketError(::WSAGetLastError());
    return std::make_unique<WinsockSocket>(std::move(socket), std::move(event));
  }

  void CloseAll() override { underWay_.clear(); }

 private:
  UniqueAddressList list_;
  std::vector<addrinfo*> addresses_;
  std::vector<std::pair<size_t, UniqueSocket>> underWay_;
  std::pair<size_t, UniqueSocket> connected_{SIZE_MAX, UniqueSocket()};
};

}  // namespace

WinsockConnector::WinsockConnector() {
  PrepareLaterLoads(L"ws2_32.dll");
  WSADATA data;
  int error = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (error != 0) throw SocketError(error);
}

WinsockConnector::~WinsockConnector() { ::WSACleanup(); }

std::unique_ptr<Socket> WinsockConnector::Connect(const std::string& host, uint16_t port,
                                                  milliseconds wait) {
  WinsockAttempts attempts;
  return RaceConnect(attempts, host, port, wait);
}
