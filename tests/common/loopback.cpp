#include "loopback.h"

#include <string_view>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using Native = SOCKET;
using AddressLength = int;
constexpr int kSendFlags = 0;
TestSocket NewTcpSocket() { return TestSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }
TestSocket AcceptOn(Native listener) { return TestSocket(::accept(listener, nullptr, nullptr)); }
#else
using Native = int;
using AddressLength = socklen_t;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a client that stops reading must not end the test
TestSocket NewTcpSocket() {
  return TestSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}
TestSocket AcceptOn(Native listener) {
  return TestSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}
#endif

// Whether `s` has something to read (data, a close or a connection) within `ms`.
bool Readable(Native s, int ms) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // The whole wait goes in the microseconds field, so 20 ms becomes {0, 20000}.
  timeval wait{0, ms * 1000};
  return ::select(0, &set, nullptr, nullptr, &wait) == 1;
#else
  pollfd p{s, POLLIN, 0};
  // A timeout (0) and an error (-1) both count as not readable.
  return ::poll(&p, 1, ms) == 1;
#endif
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

#ifdef _WIN32
SocketLibrary::SocketLibrary() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
}
SocketLibrary::~SocketLibrary() { ::WSACleanup(); }
#else
SocketLibrary::SocketLibrary() = default;
SocketLibrary::~SocketLibrary() = default;
#endif

LoopbackListener::LoopbackListener(int backlog) {
  TestSocket listener = NewTcpSocket();
  // On any failure port_ stays 0 and socket_ stays empty, so listening() is false.
  if (!listener) return;
  // Port 0 lets the system pick a free port, and getsockname reads back the one it chose.
  sockaddr_in address = Loopback(0);
  AddressLength length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), backlog) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  socket_ = std::move(listener);
}

TestSocket LoopbackListener::ConnectUnaccepted() const {
  TestSocket client = NewTcpSocket();
  const sockaddr_in address = Loopback(port_);
  // A failed connect gives an empty socket rather than an error.
  if (client &&
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    client.reset();
  }
  return client;
}

uint16_t UnusedLoopbackPort() {
  // The listener is closed on return, so nothing listens on the port it had; the result is 0 if no
  // listener could be made.
  LoopbackListener listener;
  return listener.port();
}

void ScriptedServer::Serve(Script script) {
  const std::string port = std::to_string(listener_.port());
  for (size_t at; (at = script.reply.find("%PORT%")) != std::string::npos;)
    script.reply.replace(at, 6, port);
  // Without a listener no thread starts, and Finish's join is skipped.
  if (listener_.listening())
    thread_ = std::thread([this, script = std::move(script)] { Run(script); });
}

void ScriptedServer::Finish() {
  // Setting stop_ makes Expired true, so each loop in Run ends at its next check.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool ScriptedServer::SeesCloseWithin(std::chrono::milliseconds wait) const {
  const auto deadline = Clock::now() + wait;
  while (!peerClosed_ && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return peerClosed_;
}

void ScriptedServer::Run(const Script& script) {
  const auto deadline = Clock::now() + 10s;
  const Native listener = listener_.socket().get();
  TestSocket client;
  while (!client && !Expired(deadline)) {
    // Accept only after the listener polls readable, so every 20 ms the deadline and stop_ are
    // checked again.
    if (Readable(listener, 20)) client = AcceptOn(listener);
  }
  if (!client) return;
  ++connections_;

  char buffer[4096];
  while (request_.find("\r\n\r\n") == std::string::npos && !Expired(deadline)) {
    if (!Readable(client.get(), 20)) continue;
    const auto got = ::recv(client.get(), buffer, sizeof buffer, 0);
    // A close or an error ends reading early and keeps the partial request.
    if (got <= 0) break;
    request_.append(buffer, static_cast<size_t>(got));
  }
  std::string_view rest(script.reply);
  while (!rest.empty() && !Expired(deadline)) {
    const size_t piece = script.trickleMs > 0 ? 1 : rest.size();
    const auto sent = ::send(client.get(), rest.data(), static_cast<int>(piece), kSendFlags);
    if (sent <= 0) break;  // the client may stop reading early (error statuses)
    rest.remove_prefix(static_cast<size_t>(sent));
    if (script.trickleMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(script.trickleMs));
  }
  if (script.resetAfterMs >= 0) {
    // A linger of zero seconds makes client.reset below send a reset instead of a normal close.
    std::this_thread::sleep_for(std::chrono::milliseconds(script.resetAfterMs));
    linger abort{1, 0};  // closing now sends a reset
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                 sizeof abort);
  } else {
    while (script.holdOpen && !Expired(deadline)) {
      if (!Readable(client.get(), 5)) continue;
      if (::recv(client.get(), buffer, sizeof buffer, 0) <= 0) {
        peerClosed_ = true;
        break;
      }
    }
  }
  client.reset();

  for (;;) {
    // Once stop_ is set the poll does not wait, so connections already queued are still counted
    // before the loop breaks.
    if (!Readable(listener, stop_ ? 0 : 20)) {
      if (Expired(deadline)) break;
      continue;
    }
    // The accepted socket is a temporary and closes at once; only the count is kept.
    if (AcceptOn(listener)) ++connections_;
  }
}
