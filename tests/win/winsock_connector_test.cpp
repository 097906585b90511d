#include "platform/winsock_connector.h"

#include "platform/win_handles.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "update/errors.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kTarget[] = "/services/index.php/versao/listar?programa=VESK";

class WinsockTest : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { ::WSACleanup(); }
};

UniqueSocket ListenOnLoopback(uint16_t& port) {
  UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener) return listener;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return UniqueSocket();
  }
  port = ntohs(addr.sin_port);
  return listener;
}

bool Readable(SOCKET s, long milliseconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval wait{0, milliseconds * 1000};
  return ::select(0, &set, nullptr, nullptr, &wait) == 1;
}

// What the server does once the request is in.
struct Script {
  std::string reply;
  bool holdOpen = false;   // stay silent after the reply until the test ends
  int resetAfterMs = -1;   // then abort the connection (RST) after this long
  int trickleMs = 0;       // send the reply a byte at a time, one every trickleMs
};

// One connection: records the request up to its empty line, plays the script, then closes.
// Bounded by a 10 s deadline.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) {
    listener_ = ListenOnLoopback(port_);
    if (listener_) thread_ = std::thread([this, script] { Run(script); });
  }
  ScriptedServer(std::string reply, bool holdOpen) : ScriptedServer(Script{std::move(reply), holdOpen}) {}
  ~ScriptedServer() { Finish(); }

  bool listening() const { return static_cast<bool>(listener_); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& request() {
    Finish();
    return request_;
  }

 private:
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Expired(Clock::time_point deadline) const { return stop_ || Clock::now() > deadline; }

  void Run(const Script& script) {
    const auto deadline = Clock::now() + 10s;
    UniqueSocket client;
    while (!client && !Expired(deadline)) {
      if (Readable(listener_.get(), 20)) client.reset(::accept(listener_.get(), nullptr, nullptr));
    }
    if (!client) return;
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos && !Expired(deadline)) {
      if (!Readable(client.get(), 20)) continue;
      int got = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request_.append(buffer, static_cast<size_t>(got));
    }
    std::string_view rest(script.reply);
    while (!rest.empty() && !Expired(deadline)) {
      const int piece = script.trickleMs > 0 ? 1 : static_cast<int>(rest.size());
      int sent = ::send(client.get(), rest.data(), piece, 0);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<size_t>(sent));
      if (script.trickleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.trickleMs));
    }
    if (script.resetAfterMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(script.resetAfterMs));
      linger abort{1, 0};  // closing now sends a reset
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
      return;
    }
    while (script.holdOpen && !Expired(deadline)) std::this_thread::sleep_for(5ms);
  }

  UniqueSocket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string request_;
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

HttpLimits Limits(milliseconds read, milliseconds request = 10s, milliseconds connect = 5s) {
  HttpLimits limits = kVersionQueryLimits;
  limits.readTimeout = read;
  limits.requestTimeout = request;
  limits.connectTimeout = connect;
  return limits;
}

TEST_F(WinsockTest, SendsExactlyTheRequestAndReadsTheBody) {
  std::string body(300000, 'v');  // several receives' worth
  body.replace(0, 5, "2.2.0");
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                        true);
  ASSERT_TRUE(server.listening());
  WinsockConnector connector;
  EXPECT_TRUE(HttpGet(connector, ParseServerAddress(server.authority()), kTarget, Limits(5000ms)) == body);
  EXPECT_EQ(server.request(),
            "GET /services/index.php/versao/listar?programa=VESK HTTP/1.1\r\n"
            "Content-Type: text/html\r\n"
            "Host: " + server.authority() + "\r\n"
            "Accept: text/html, */*\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "\r\n");
}

TEST_F(WinsockTest, ReadsToTheCloseAndReportsAnEarlyClose) {
  {
    ScriptedServer server("HTTP/1.0 200 OK\r\n\r\n2.2.0\r\n", false);
    WinsockConnector connector;
    EXPECT_EQ(HttpGet(connector, ParseServerAddress(server.authority()), kTarget, Limits(5000ms)), "2.2.0\r\n");
  }
  {
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n2.2", false);
    WinsockConnector connector;
    try {
      HttpGet(connector, ParseServerAddress(server.authority()), kTarget, Limits(5000ms));
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(Narrow(e.message()), "Connection Closed Gracefully.");
    }
  }
}

TEST_F(WinsockTest, RefusedConnectionIsSocketError10061) {
  uint16_t port = 0;
  {
    UniqueSocket listener = ListenOnLoopback(port);
    ASSERT_TRUE(listener);
  }  // closed: nothing listens there now
  WinsockConnector connector;
  try {
    HttpGet(connector, ParseServerAddress("127.0.0.1:" + std::to_string(port)), kTarget, Limits(1000ms));
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.winsockError(), 10061);
    EXPECT_EQ(Narrow(e.message()), "Socket Error # 10061\r\nConnection refused.");
  }
}

TEST_F(WinsockTest, SilentServerTimesOutAtTheReadLimit) {
  ScriptedServer server("", true);
  ASSERT_TRUE(server.listening());
  WinsockConnector connector;
  auto start = Clock::now();
  try {
    HttpGet(connector, ParseServerAddress(server.authority()), kTarget, Limits(300ms));
    FAIL() << "no error";
  } catch (const SocketError& e) {
    FAIL() << Narrow(e.message());
  } catch (const Error& e) {
    EXPECT_EQ(Narrow(e.message()), "Read timed out.");
  }
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
}

// The overlapped receive keeps a reset as 10054 whenever it comes: before the receive is
// posted (at once), while it waits, and in the middle of a body.
TEST_F(WinsockTest, ResetIsSocketError10054) {
  const struct {
    const char* name;
    Script script;
  } cases[] = {
      {"at once", Script{"", false, 0}},
      {"while the receive waits", Script{"", false, 400}},
      {"inside the body", Script{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n2.2", false, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.listening());
    WinsockConnector connector;
    try {
      HttpGet(connector, ParseServerAddress(server.authority()), kTarget, Limits(5000ms));
      ADD_FAILURE() << "no error";
    } catch (const SocketError& e) {
      EXPECT_EQ(e.winsockError(), 10054);
      EXPECT_EQ(Narrow(e.message()), "Socket Error # 10054\r\nConnection reset by peer.");
    } catch (const Error& e) {
      ADD_FAILURE() << Narrow(e.message());
    }
  }
}

// A server that keeps sending, a byte at a time, never trips the read limit: the whole
// request's limit ends it.
TEST_F(WinsockTest, TrickleEndsAtTheRequestLimit) {
  ScriptedServer server(Script{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'),
                               false, -1, 50});
  ASSERT_TRUE(server.listening());
  WinsockConnector connector;
  const auto start = Clock::now();
  try {
    HttpGet(connector, ParseServerAddress(server.authority()), kTarget, Limits(300ms, 800ms));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(Narrow(e.message()), "Request timed out.");
  }
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 750ms);
  EXPECT_LT(waited, 5s);
}

// The resolver's own number reaches the message: 11001 with a resolver, 11002 without any
// network.
TEST_F(WinsockTest, UnknownHostShowsTheResolversNumber) {
  WinsockConnector connector;
  try {
    HttpGet(connector, ParseServerAddress("nonexistent.invalid"), kTarget, Limits(5000ms));
    FAIL() << "no error";
  } catch (const SocketError& e) {
    EXPECT_TRUE(e.winsockError() == 11001 || e.winsockError() == 11002) << e.winsockError();
    EXPECT_EQ(e.message(), L"Socket Error # " + std::to_wstring(e.winsockError()) + L"\r\n" +
                               SocketErrorDescription(e.winsockError()));
  }
}

// A listener whose queue is full leaves further connection attempts unanswered: the
// connect limit ends the wait.
TEST_F(WinsockTest, UnansweredConnectTimesOut) {
  uint16_t port = 0;
  UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  // Fill the queue; nobody accepts.
  UniqueSocket queued(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  WinsockConnector connector;
  const auto start = Clock::now();
  try {
    HttpGet(connector, ParseServerAddress("127.0.0.1:" + std::to_string(port)), kTarget,
            Limits(5000ms, 10s, 400ms));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(Narrow(e.message()), "Connect timed out.");
  }
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace
