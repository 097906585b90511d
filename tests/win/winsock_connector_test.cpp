// Tests of src/update/win/winsock_connector.cpp.
// The shared connector cases (tests/common/connector_cases.h) against the Windows Sockets
// connector, under Wine: its overlapped receive keeps a reset that came before the receive
// was posted as 10054 ("reset at once"), and a body of several receives arrives whole. Then
// its limits with a layered provider between it and the system that ignores cancellation.
#include "update/win/winsock_connector.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caught_error.h"
#include "connector_cases.h"
#include "loopback.h"
#include "platform/socket_handles.h"
#include "update/server_addresses.h"
#include "version_request.h"

namespace {

using namespace std::chrono_literals;

// A listener on ::1 whose queue is full, so that connects to it go unanswered; none when the
// system has no IPv6 loopback.
class Ipv6Listener {
 public:
  Ipv6Listener() {
    UniqueSocket listener(::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    int length = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 0) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    UniqueSocket queued(::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    if (!queued ||
        ::connect(queued.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    port_ = ntohs(address.sin6_port);
    listener_ = std::move(listener);
    queued_ = std::move(queued);
  }
  bool listening() const { return static_cast<bool>(listener_); }
  uint16_t port() const { return port_; }

 private:
  SocketLibrary library_;
  UniqueSocket listener_;
  UniqueSocket queued_;
  uint16_t port_ = 0;
};

// A port on ::1 where nothing listens: a listener's, closed again.
uint16_t UnusedIpv6Port() { return Ipv6Listener().port(); }

// A race over both address families: ::1 at `ipv6Port` first, then the addresses of the host
// asked for (127.0.0.1 in every case), all in the one race and its one wait.
class BothFamiliesConnector final : public SocketConnector {
 public:
  explicit BothFamiliesConnector(uint16_t ipv6Port) : ipv6Port_(ipv6Port) {}
  std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port,
                                  std::chrono::milliseconds wait) override {
    Joined attempts(MakeWinsockAttempts(), ipv6Port_);
    return RaceConnect(attempts, host, port, wait);
  }

 private:
  class Joined final : public ConnectAttempts {
   public:
    Joined(std::unique_ptr<ConnectAttempts> inner, uint16_t ipv6Port)
        : inner_(std::move(inner)), ipv6Port_(ipv6Port) {}
    size_t Resolve(const std::string& host, uint16_t port) override {
      inner_->Resolve("::1", ipv6Port_);
      return inner_->Resolve(host, port);
    }
    int Start(size_t address) override { return inner_->Start(address); }
    std::optional<Finished> WaitForAny(std::chrono::milliseconds wait) override {
      return inner_->WaitForAny(wait);
    }
    std::unique_ptr<Socket> Keep(size_t address) override { return inner_->Keep(address); }
    void CloseAll() override { inner_->CloseAll(); }

   private:
    std::unique_ptr<ConnectAttempts> inner_;
    uint16_t ipv6Port_;
  };

  WinsockConnector library_;  // Windows Sockets started
  uint16_t ipv6Port_;
};

std::string NoIpv6Loopback() {
  return Ipv6Listener().listening() ? std::string() : "no IPv6 loopback here";
}

// 11001 with a resolver, 11002 without any network. The second connector puts a refused ::1
// before each case's address: every case through a race that turns from one family to the
// other.
INSTANTIATE_TEST_SUITE_P(
    Winsock, ConnectorCases,
    testing::Values(
        ConnectorUnderTest{
            "Winsock", [] { return std::make_unique<WinsockConnector>(); }, {11001, 11002}, 5s},
        ConnectorUnderTest{"WinsockAfterARefusedIpv6",
                           [] { return std::make_unique<BothFamiliesConnector>(UnusedIpv6Port()); },
                           {11001, 11002},
                           5s,
                           NoIpv6Loopback}),
    ConnectorName);

// An IPv6 attempt that goes unanswered and an IPv4 one that connects, both under way in the
// one wait: the IPv4 connection wins a quarter of a second in, and the request goes through
// it.
TEST(WinsockConnector, WaitsForBothFamiliesAtOnce) {
  const Ipv6Listener unanswered;
  if (!unanswered.listening()) GTEST_SKIP() << NoIpv6Loopback();
  ScriptedServer server(Script{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n2.2.0", false});
  ASSERT_TRUE(server.listening());
  BothFamiliesConnector connector(unanswered.port());
  const auto start = std::chrono::steady_clock::now();
  std::string body;
  const Caught caught = CatchError([&] {
    body = HttpGet(connector, ParseServerAddress(server.authority()), VersionTarget(),
                   kVersionQueryLimits);
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(caught) << caught.text();
  EXPECT_EQ(body, "2.2.0");
  EXPECT_EQ(server.request(), VersionRequest(server.authority()));
  EXPECT_GE(waited, kConnectAttemptDelay);
  EXPECT_LT(waited, 10s);  // the connect limit is 30 s
}

}  // namespace

// A layered service provider that is not an IFS provider, as security suites installed them
// on Vista and 7: it carries out the application's receive as an operation of its own, and
// completes the application's OVERLAPPED when that one ends. CancelIoEx on the application's
// socket and OVERLAPPED then finds nothing to cancel; only closing the socket ends the
// layer's operation, and with it the application's. Modelled by taking over this program's
// import of WSARecv for as long as the object lives. `completesAtOnce`: the layer finishes
// every receive inside the call and, as "WSARecv function" warns a provider may when an
// OVERLAPPED is given, leaves a count that is not the receive's (the buffer's length) in
// lpNumberOfBytesRecvd; the OVERLAPPED carries the true one.
namespace {

class NonIfsLayer {
 public:
  explicit NonIfsLayer(bool completesAtOnce = false) : completesAtOnce_(completesAtOnce) {
    slot_ = ImportSlot("ws2_32.dll", "WSARecv");
    if (!slot_) return;
    real_ = reinterpret_cast<RecvFunction>(*slot_);
    Patch(reinterpret_cast<ULONG_PTR>(&Recv));
  }
  ~NonIfsLayer() {
    if (slot_) Patch(reinterpret_cast<ULONG_PTR>(real_));
    // Every operation has ended by now: the sockets they were on are closed.
    for (std::thread& carrier : carriers_) carrier.join();
  }
  NonIfsLayer(const NonIfsLayer&) = delete;
  NonIfsLayer& operator=(const NonIfsLayer&) = delete;

  bool Installed() const { return slot_ != nullptr; }
  int Carried() const { return carried_; }

 private:
  using RecvFunction = int(WSAAPI*)(SOCKET, LPWSABUF, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED,
                                    LPWSAOVERLAPPED_COMPLETION_ROUTINE);
  struct Operation {
    WSAOVERLAPPED own{};
    WSAOVERLAPPED* app = nullptr;
    DWORD got = 0;
    DWORD flags = 0;
  };

  // The slot of this program's import table that holds `function` of `dll`.
  static ULONG_PTR* ImportSlot(const char* dll, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         imports.VirtualAddress != 0 && d->Name != 0; ++d) {
      if (::_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
          base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* byName =
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
          return reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
      }
    }
    return nullptr;
  }

  void Patch(ULONG_PTR to) {
    DWORD was = 0;
    ::VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &was);
    *slot_ = to;
    ::VirtualProtect(slot_, sizeof *slot_, was, &was);
  }

  static int WSAAPI Recv(SOCKET socket, LPWSABUF buffers, DWORD count, LPDWORD got, LPDWORD flags,
                         LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!overlapped || routine)
      return active_->real_(socket, buffers, count, got, flags, overlapped, routine);
    auto op = std::make_unique<Operation>();
    op->app = overlapped;
    op->flags = *flags;
    op->own.hEvent = ::WSACreateEvent();
    ++active_->carried_;
    const int result =
        active_->real_(socket, buffers, count, &op->got, &op->flags, &op->own, nullptr);
    if (result == 0 || ::WSAGetLastError() != WSA_IO_PENDING) {
      const int error = result == 0 ? 0 : ::WSAGetLastError();
      if (result == 0) Complete(*op);
      ::WSACloseEvent(op->own.hEvent);
      if (result == 0 && got) *got = op->got;
      ::WSASetLastError(error);
      return result;
    }
    if (active_->completesAtOnce_) {
      ::WaitForSingleObject(op->own.hEvent, INFINITE);
      Complete(*op);
      ::WSACloseEvent(op->own.hEvent);
      if (got) *got = buffers[0].len;
      return 0;
    }
    overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    active_->carriers_.emplace_back([op = std::move(op)] {
      ::WaitForSingleObject(op->own.hEvent, INFINITE);
      Complete(*op);
      ::WSACloseEvent(op->own.hEvent);
    });
    ::WSASetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
  }

  // The layer's own operation has ended: so has the application's, with its outcome.
  static void Complete(Operation& op) {
    op.app->InternalHigh = op.own.InternalHigh;
    op.app->Offset = op.own.Offset;
    op.app->Internal = op.own.Internal;
    ::SetEvent(op.app->hEvent);
  }

  static inline NonIfsLayer* active_ = nullptr;
  struct Activation {
    explicit Activation(NonIfsLayer* layer) { active_ = layer; }
  } activation_{this};
  bool completesAtOnce_;
  ULONG_PTR* slot_ = nullptr;
  RecvFunction real_ = nullptr;
  std::atomic<int> carried_{0};
  std::vector<std::thread> carriers_;  // touched on the test's own thread only
};

TEST(WinsockConnector, ItsLimitsHoldWhereALayeredProviderIgnoresCancellation) {
  const NonIfsLayer layer;
  ASSERT_TRUE(layer.Installed()) << "no import of WSARecv to take over";
  HttpLimits limits = kVersionQueryLimits;
  limits.readTimeout = 300ms;
  const struct {
    const char* name;
    Script script;
    const char* message;
  } cases[] = {
      // The layer itself carries answers through (so the model is sound).
      {"an answer", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n2.2.0", false}, "(no error)"},
      {"silent server", {"", true}, "Read timed out."},
      {"stalled body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n2.2", true},
       "Read timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.listening());
    WinsockConnector connector;
    const auto start = std::chrono::steady_clock::now();
    std::string body;
    const Caught caught = CatchError([&] {
      body = HttpGet(connector, ParseServerAddress(server.authority()), VersionTarget(), limits);
    });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(caught.text(), c.message);
    if (!caught) {
      EXPECT_EQ(body, "2.2.0");
    }
    // The server holds a silent connection for 10 s: a wait that relied on cancellation
    // would last that long.
    EXPECT_LT(waited, 5s);
  }
  EXPECT_GE(layer.Carried(), 3);
}

// A receive that ends within WSARecv itself: its count is the overlapped result's, not what
// the provider left in a count pointer (none is passed). An answer read to the close shows
// any wrong count as bytes that were never sent.
TEST(WinsockConnector, TakesAReceivesCountFromItsOverlappedResult) {
  const NonIfsLayer layer(true);
  ASSERT_TRUE(layer.Installed()) << "no import of WSARecv to take over";
  ScriptedServer server(Script{"HTTP/1.0 200 OK\r\n\r\n2.2.0", false});
  ASSERT_TRUE(server.listening());
  WinsockConnector connector;
  std::string body;
  const Caught caught = CatchError([&] {
    body = HttpGet(connector, ParseServerAddress(server.authority()), VersionTarget(),
                   kVersionQueryLimits);
  });
  EXPECT_FALSE(caught) << caught.text();
  EXPECT_TRUE(body == "2.2.0") << body.size() << " bytes";
  EXPECT_GE(layer.Carried(), 2);  // the answer and the close
}

}  // namespace
