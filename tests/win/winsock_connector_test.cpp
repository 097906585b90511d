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

// One connection: records the request up to its empty line, sends the reply, then closes or,
// with `holdOpen`, stays silent until the test ends. Bounded by a 10 s deadline.
class ScriptedServer {
 public:
  ScriptedServer(std::string reply, bool holdOpen) {
    listener_ = ListenOnLoopback(port_);
    if (listener_) thread_ = std::thread([this, reply, holdOpen] { Run(reply, holdOpen); });
  }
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

  void Run(const std::string& reply, bool holdOpen) {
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
    std::string_view rest(reply);
    while (!rest.empty() && !Expired(deadline)) {
      int sent = ::send(client.get(), rest.data(), static_cast<int>(rest.size()), 0);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<size_t>(sent));
    }
    while (holdOpen && !Expired(deadline)) std::this_thread::sleep_for(5ms);
  }

  UniqueSocket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string request_;
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST_F(WinsockTest, SendsExactlyTheRequestAndReadsTheBody) {
  std::string body(300000, 'v');  // several receives' worth
  body.replace(0, 5, "2.2.0");
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                        true);
  ASSERT_TRUE(server.listening());
  WinsockConnector connector;
  EXPECT_TRUE(HttpGet(connector, ParseServerAddress(server.authority()), kTarget, 5000ms) == body);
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
    EXPECT_EQ(HttpGet(connector, ParseServerAddress(server.authority()), kTarget, 5000ms), "2.2.0\r\n");
  }
  {
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n2.2", false);
    WinsockConnector connector;
    try {
      HttpGet(connector, ParseServerAddress(server.authority()), kTarget, 5000ms);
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
    HttpGet(connector, ParseServerAddress("127.0.0.1:" + std::to_string(port)), kTarget, 1000ms);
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
    HttpGet(connector, ParseServerAddress(server.authority()), kTarget, 300ms);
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

}  // namespace
