#include "update/win/winsock_connector.h"

#include "platform/socket_handles.h"  // winsock2.h before windows.h
#include "platform/kernel_handles.h"
#include "platform/wait_time.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dll_search.h"
#include "base/errors.h"
#include "update/connect_race.h"

namespace {

using std::chrono::milliseconds;

// What one receive hands the system for as long as it may write there: the OVERLAPPED, its
// event and the bytes. It lives apart from the caller's buffer and goes only once the receive
// is known to have ended, so a wait that fails outright cannot leave the system writing into
// memory that has gone back to the caller.
struct ReceiveArea {
  WSAOVERLAPPED overlapped{};
  UniqueNullHandle event;
  char bytes[256 * 1024];  // the HTTP client's largest read
};

class WinsockSocket final : public Socket {
 public:
  WinsockSocket(UniqueSocket socket, UniqueNullHandle event)
      : socket_(std::move(socket)), area_(std::make_unique<ReceiveArea>()) {
    area_->event = std::move(event);
  }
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
    ReceiveArea& area = *area_;
    WSABUF piece;
    piece.len = static_cast<ULONG>(std::min(capacity, sizeof area.bytes));
    piece.buf = area.bytes;
    DWORD flags = 0;
    area.overlapped = WSAOVERLAPPED{};
    area.overlapped.hEvent = area.event.get();
    ::ResetEvent(area.event.get());
    // No count here: with an OVERLAPPED it is the overlapped result's alone ("WSARecv
    // function"), whether the receive ends at once or later.
    if (::WSARecv(socket_.get(), &piece, 1, nullptr, &flags, &area.overlapped, nullptr) ==
        SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error != WSA_IO_PENDING) throw SocketError(error);
      const DWORD waited = ::WaitForSingleObject(area.event.get(), WaitMilliseconds(wait));
      if (waited != WAIT_OBJECT_0) {
        const DWORD waitError = waited == WAIT_FAILED ? ::GetLastError() : 0;
        GiveUp();
        if (waitError != 0) throw SocketError(static_cast<int>(waitError));
        return std::nullopt;
      }
    }
    DWORD got = 0;
    if (!::WSAGetOverlappedResult(socket_.get(), &area.overlapped, &got, FALSE, &flags))
      throw SocketError(::WSAGetLastError());
    std::memcpy(buffer, area.bytes, got);
    return got;
  }

 private:
  // The connection is given up while a receive may be pending. Closing the socket ends every
  // operation pending on it, whatever provider stands in between ("closesocket function",
  // LPWSPCLOSESOCKET); a cancellation (CancelIoEx) may be ignored by a layered provider that
  // is not an IFS provider. The receive's end is then waited for on its event; where even
  // that wait fails and the receive is not seen to be over, the area is left to the system
  // for good rather than freed under it. Whatever came at the last moment came too late.
  void GiveUp() {
    socket_.reset();
    if (::WaitForSingleObject(area_->event.get(), INFINITE) != WAIT_OBJECT_0 &&
        !HasOverlappedIoCompleted(&area_->overlapped)) {
      static_cast<void>(area_.release());
    }
  }

  UniqueSocket socket_;
  std::unique_ptr<ReceiveArea> area_;
};

// One non-blocking socket per address, each with an event of its own that WSAEventSelect
// signals when its connect ends, and every event waited for in one WaitForMultipleObjects.
// select() takes sockets of a single service provider only ("select function"): with a layered
// provider over one address family, as security suites installed on Vista and 7, IPv6 and IPv4
// sockets in one set fail with WSAENOTSOCK. An event wait does not depend on the provider, and
// one wait over all of them (rather than a select per family in turn) sees the first attempt
// to end as soon as it ends.
class WinsockAttempts final : public ConnectAttempts {
 public:
  // A second call adds its addresses after the first's.
  size_t Resolve(const std::string& host, uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    // getaddrinfo answers with the Windows Sockets number itself (11001, 11002, 11004...).
    UniqueAddressList list;
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, list.put());
    if (resolved != 0) throw SocketError(resolved);
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) addresses_.push_back(ai);
    lists_.push_back(std::move(list));
    return addresses_.size();
  }

  int Start(size_t address) override {
    const addrinfo& ai = *addresses_.at(address);
    Attempt attempt{address,
                    UniqueSocket(::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr,
                                              0, WSA_FLAG_OVERLAPPED)),
                    UniqueNullHandle(), false};
    if (!attempt.socket) return ::WSAGetLastError();
    attempt.event.reset(::WSACreateEvent());
    if (!attempt.event) return ::WSAGetLastError();
    // Before the connect, so that its end is recorded whenever it comes; this also makes the
    // socket non-blocking.
    if (::WSAEventSelect(attempt.socket.get(), attempt.event.get(), FD_CONNECT) == SOCKET_ERROR)
      return ::WSAGetLastError();
    if (::connect(attempt.socket.get(), ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) {
      attempt.connectedAtOnce = true;
    } else {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) return error;
    }
    underWay_.push_back(std::move(attempt));
    return 0;
  }

  std::optional<Finished> WaitForAny(milliseconds wait) override {
    for (size_t i = 0; i < underWay_.size(); ++i) {
      if (underWay_[i].connectedAtOnce) return Ended(i, 0);
    }
    HANDLE events[kMaxConnectAttempts];
    for (size_t i = 0; i < underWay_.size(); ++i) events[i] = underWay_[i].event.get();
    const DWORD waited = ::WaitForMultipleObjects(static_cast<DWORD>(underWay_.size()), events,
                                                  FALSE, WaitMilliseconds(wait));
    if (waited == WAIT_TIMEOUT) return std::nullopt;
    if (waited == WAIT_FAILED || waited - WAIT_OBJECT_0 >= underWay_.size())
      throw SocketError(static_cast<int>(::GetLastError()));
    const size_t i = waited - WAIT_OBJECT_0;
    WSANETWORKEVENTS happened{};
    if (::WSAEnumNetworkEvents(underWay_[i].socket.get(), underWay_[i].event.get(), &happened) ==
        SOCKET_ERROR) {
      return Ended(i, ::WSAGetLastError());
    }
    if ((happened.lNetworkEvents & FD_CONNECT) == 0) return std::nullopt;  // nothing ended
    return Ended(i, happened.iErrorCode[FD_CONNECT_BIT]);
  }

  std::unique_ptr<Socket> Keep(size_t address) override {
    CloseAll();
    if (connected_.address != address || !connected_.socket) throw SocketError(WSAEINVAL);
    Attempt kept = std::move(connected_);
    // Back to blocking: the event's association first goes ("WSAEventSelect function").
    u_long nonBlocking = 0;
    if (::WSAEventSelect(kept.socket.get(), nullptr, 0) == SOCKET_ERROR ||
        ::ioctlsocket(kept.socket.get(), FIONBIO, &nonBlocking) == SOCKET_ERROR) {
      throw SocketError(::WSAGetLastError());
    }
    return std::make_unique<WinsockSocket>(std::move(kept.socket), std::move(kept.event));
  }

  void CloseAll() override { underWay_.clear(); }

 private:
  static_assert(kMaxConnectAttempts <= MAXIMUM_WAIT_OBJECTS, "one wait covers every attempt");

  struct Attempt {
    size_t address;
    UniqueSocket socket;
    UniqueNullHandle event;  // signalled when the connect has ended
    bool connectedAtOnce;
  };

  // Attempt `i` is over with `error`: no longer under way; kept aside when it connected.
  Finished Ended(size_t i, int error) {
    const Finished ended{underWay_[i].address, error};
    if (error == 0) connected_ = std::move(underWay_[i]);
    underWay_.erase(underWay_.begin() + static_cast<std::ptrdiff_t>(i));
    return ended;
  }

  std::vector<UniqueAddressList> lists_;
  std::vector<addrinfo*> addresses_;
  std::vector<Attempt> underWay_;
  Attempt connected_{SIZE_MAX, UniqueSocket(), UniqueNullHandle(), false};
};

}  // namespace

WinsockConnector::WinsockConnector() {
  PrepareLaterLoads(L"ws2_32.dll");
  WSADATA data;
  int error = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (error != 0) throw SocketError(error);
}

WinsockConnector::~WinsockConnector() { ::WSACleanup(); }

std::unique_ptr<ConnectAttempts> MakeWinsockAttempts() {
  return std::make_unique<WinsockAttempts>();
}

std::unique_ptr<Socket> WinsockConnector::Connect(const std::string& host, uint16_t port,
                                                  milliseconds wait) {
  WinsockAttempts attempts;
  return RaceConnect(attempts, host, port, wait);
}
