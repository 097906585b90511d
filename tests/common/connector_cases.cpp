#include "connector_cases.h"

#include <algorithm>

#include "caught_error.h"
#include "loopback.h"
#include "update/server_addresses.h"
#include "version_request.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kTarget = VersionTarget();

HttpLimits Limits(milliseconds read, milliseconds request = 10s, milliseconds connect = 5s) {
  HttpLimits limits = kVersionQueryLimits;
  limits.readTimeout = read;
  limits.requestTimeout = request;
  limits.connectTimeout = connect;
  return limits;
}

TEST_P(ConnectorCases, SendsExactlyTheRequestAndReadsTheBody) {
  std::string large(300000, 'v');  // several receives' worth
  large.replace(0, 5, "2.2.0");
  const struct {
    const char* name;
    std::string reply;
    bool holdOpen;
    std::string body;
  } cases[] = {
      {"short body, then the close", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n2.2.0", false,
       "2.2.0"},
      {"large body, held open",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
       true, large},
      {"read to the close", "HTTP/1.0 200 OK\r\n\r\n2.2.0\r\n", false, "2.2.0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Script{c.reply, c.holdOpen});
    ASSERT_TRUE(server.listening());
    const auto connector = Connector();
    std::string got;
    const Caught caught = CatchError([&] {
      got = HttpGet(*connector, ParseServerAddress(server.authority()), kTarget, Limits(5000ms));
    });
    EXPECT_FALSE(caught) << caught.text();
    EXPECT_EQ(got.size(), c.body.size());
    EXPECT_TRUE(got == c.body);
    EXPECT_EQ(server.request(), VersionRequest(server.authority()));
    EXPECT_EQ(server.connections(), 1);
  }
}

// Each way an answer can break off ends with its own error, no sooner than the limit it
// waited for and well before the next.
TEST_P(ConnectorCases, BrokenAnswersEndWithTheirError) {
  const struct {
    const char* name;
    Script script;
    HttpLimits limits;
    Caught::Kind kind;
    const char* message;
    int code;
    milliseconds leastWait;
  } cases[] = {
      {"close inside the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n2.2", false},
       Limits(5000ms),
       Caught::Kind::kError,
       "Connection Closed Gracefully.",
       0,
       0ms},
      // A reset keeps its number whenever it comes: before the receive is posted, while it
      // waits and in the middle of a body.
      {"reset at once",
       {"", false, 0},
       Limits(5000ms),
       Caught::Kind::kSocket,
       "Socket Error # 10054\r\nConnection reset by peer.",
       10054,
       0ms},
      {"reset while the receive waits",
       {"", false, 400},
       Limits(5000ms),
       Caught::Kind::kSocket,
       "Socket Error # 10054\r\nConnection reset by peer.",
       10054,
       0ms},
      {"reset inside the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n2.2", false, 300},
       Limits(5000ms),
       Caught::Kind::kSocket,
       "Socket Error # 10054\r\nConnection reset by peer.",
       10054,
       0ms},
      {"silent server",
       {"", true},
       Limits(300ms),
       Caught::Kind::kError,
       "Read timed out.",
       0,
       250ms},
      {"stalled body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n2.2", true},
       Limits(300ms),
       Caught::Kind::kError,
       "Read timed out.",
       0,
       250ms},
      // A byte at a time never trips the read limit: the whole request's limit ends it.
      {"trickle",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'), false, -1, 50},
       Limits(300ms, 800ms),
       Caught::Kind::kError,
       "Request timed out.",
       0,
       750ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.listening());
    const auto connector = Connector();
    const auto start = Clock::now();
    const Caught caught = CatchError(
        [&] { HttpGet(*connector, ParseServerAddress(server.authority()), kTarget, c.limits); });
    const auto waited = Clock::now() - start;
    EXPECT_EQ(caught.kind, c.kind);
    EXPECT_EQ(caught.text(), c.message);
    EXPECT_EQ(caught.code, c.code);
    EXPECT_GE(waited, c.leastWait);
    if (c.leastWait > 0ms) {
      EXPECT_LT(waited, GetParam().mostWait);
    }
  }
}

// A receive that outlasts its limit gives the connection up: the socket is closed with the
// wait, not cancelled and left open, so that no provider's handling of a cancellation can
// hold the wait (the server sees the close while our socket object still lives), and the
// socket takes no further call.
TEST_P(ConnectorCases, AReceivePastItsLimitClosesTheConnection) {
  ScriptedServer server(Script{"", true});
  ASSERT_TRUE(server.listening());
  const auto connector = Connector();
  std::unique_ptr<Socket> socket;
  const Caught connected =
      CatchError([&] { socket = connector->Connect("127.0.0.1", server.port(), 5s); });
  ASSERT_FALSE(connected) << connected.text();
  ASSERT_TRUE(socket);
  socket->SendAll(BuildGetRequest(kTarget, server.authority()));

  char buffer[64];
  const auto start = Clock::now();
  EXPECT_FALSE(socket->Receive(buffer, sizeof buffer, 300ms).has_value());
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, GetParam().mostWait);
  EXPECT_TRUE(server.SeesCloseWithin(2s)) << "the connection was left open";

  for (const bool receive : {true, false}) {
    const Caught caught = CatchError([&] {
      if (receive)
        socket->Receive(buffer, sizeof buffer, 300ms);
      else
        socket->SendAll("x");
    });
    EXPECT_EQ(caught.kind, Caught::Kind::kSocket) << (receive ? "receive" : "send");
    EXPECT_EQ(caught.code, 10038) << (receive ? "receive" : "send");
  }
}

TEST_P(ConnectorCases, RefusedConnectionIsSocketError10061) {
  const uint16_t port = UnusedLoopbackPort();
  ASSERT_NE(port, 0);
  const auto connector = Connector();
  const Caught caught = CatchError([&] {
    HttpGet(*connector, ParseServerAddress("127.0.0.1:" + std::to_string(port)), kTarget,
            Limits(1000ms));
  });
  EXPECT_EQ(caught.kind, Caught::Kind::kSocket);
  EXPECT_EQ(caught.code, 10061);
  EXPECT_EQ(caught.text(), "Socket Error # 10061\r\nConnection refused.");
}

// A listener whose queue is full leaves further attempts unanswered: the connect limit ends
// the wait, with its own text.
TEST_P(ConnectorCases, UnansweredConnectTimesOut) {
  LoopbackListener listener(0);
  ASSERT_TRUE(listener.listening());
  const TestSocket queued = listener.ConnectUnaccepted();
  ASSERT_TRUE(queued);
  const auto connector = Connector();
  const auto start = Clock::now();
  const Caught caught = CatchError([&] {
    HttpGet(*connector, ParseServerAddress("127.0.0.1:" + std::to_string(listener.port())), kTarget,
            Limits(5000ms, 10s, 400ms));
  });
  const auto waited = Clock::now() - start;
  EXPECT_EQ(caught.kind, Caught::Kind::kError);
  EXPECT_EQ(caught.text(), "Connect timed out.");
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, GetParam().mostWait);
}

// The resolver's own number reaches the message.
TEST_P(ConnectorCases, UnknownHostShowsTheResolversNumber) {
  const auto connector = Connector();
  const Caught caught = CatchError([&] {
    HttpGet(*connector, ParseServerAddress("nonexistent.invalid"), kTarget, Limits(5000ms));
  });
  ASSERT_EQ(caught.kind, Caught::Kind::kSocket) << caught.text();
  const std::vector<int>& allowed = GetParam().unknownHostErrors;
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), caught.code), allowed.end()) << caught.code;
  EXPECT_EQ(caught.message, L"Socket Error # " + std::to_wstring(caught.code) + L"\r\n" +
                                SocketErrorDescription(caught.code));
}

}  // namespace
