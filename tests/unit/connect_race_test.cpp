// Tests of src/update/connect_race.cpp.
// The connect race over a scripted system half, on a fake clock.
#include "update/connect_race.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caught_error.h"
#include "fake_clock.h"
#include "memory_socket.h"
#include "update/http_client.h"
#include "update/server_addresses.h"

namespace {

using namespace std::chrono_literals;

// The system's half of the race, scripted per address on a fake clock: an address connects
// or fails `after` its attempt began, at once with `atOnce`, or never (`after` < 0).
struct ScriptedAddress {
  std::chrono::milliseconds after;
  int error = 0;   // 0 connects
  int atOnce = 0;  // the attempt fails as it starts, with this number
};
constexpr std::chrono::milliseconds kNever{-1};

class ScriptedAttempts final : public ConnectAttempts {
 public:
  ScriptedAttempts(FakeClock& clock, std::vector<ScriptedAddress> addresses, int resolverError = 0)
      : clock_(clock), addresses_(std::move(addresses)), resolverError_(resolverError) {}

  size_t Resolve(const std::string&, uint16_t) override {
    if (resolverError_ != 0) throw SocketError(resolverError_);
    return addresses_.size();
  }
  int Start(size_t address) override {
    started.push_back({address, clock_.Elapsed()});
    if (addresses_[address].atOnce != 0) return addresses_[address].atOnce;
    underWay_.push_back({address, clock_.Elapsed()});
    return 0;
  }
  std::optional<Finished> WaitForAny(std::chrono::milliseconds wait) override {
    EXPECT_FALSE(underWay_.empty()) << "a wait with nothing under way";
    auto first = underWay_.end();
    for (auto it = underWay_.begin(); it != underWay_.end(); ++it) {
      if (addresses_[it->first].after < 0ms) continue;
      if (first == underWay_.end() || EndOf(*it) < EndOf(*first)) first = it;
    }
    if (first == underWay_.end() || EndOf(*first) > clock_.Elapsed() + wait) {
      clock_.Advance(wait);
      return std::nullopt;
    }
    clock_.Advance(EndOf(*first) - clock_.Elapsed());
    const Finished ended{first->first, addresses_[first->first].error};
    underWay_.erase(first);
    return ended;
  }
  std::unique_ptr<Socket> Keep(size_t address) override {
    kept = static_cast<int>(address);
    CloseAll();
    return std::make_unique<MemorySocket>("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n2.2.0",
                                          SIZE_MAX);
  }
  void CloseAll() override {
    for (const auto& attempt : underWay_) closed.push_back(attempt.first);
    underWay_.clear();
  }

  std::vector<std::pair<size_t, std::chrono::milliseconds>> started;  // address, when
  std::vector<size_t> closed;                                         // attempts closed unfinished
  int kept = -1;

 private:
  std::chrono::milliseconds EndOf(
      const std::pair<size_t, std::chrono::milliseconds>& attempt) const {
    return attempt.second + addresses_[attempt.first].after;
  }

  FakeClock& clock_;
  std::vector<ScriptedAddress> addresses_;
  int resolverError_;
  std::vector<std::pair<size_t, std::chrono::milliseconds>> underWay_;  // address, since
};

// The version query's connector as the real ones are made: the race over ScriptedAttempts.
class RacingConnector final : public SocketConnector {
 public:
  RacingConnector(ScriptedAttempts& attempts, FakeClock& clock)
      : attempts_(attempts), clock_(clock) {}
  std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port,
                                  std::chrono::milliseconds wait) override {
    return RaceConnect(attempts_, host, port, wait, clock_);
  }

 private:
  ScriptedAttempts& attempts_;
  FakeClock& clock_;
};

// Every address the resolver gives is tried, in its order, each 250 ms after the one before
// unless that one has failed; the first to connect wins and the rest are closed. The
// version query's limits throughout, so a row that waits them out shows their real length.
TEST(RaceConnect, TriesEveryAddressUntilOneConnects) {
  using Started = std::vector<std::pair<size_t, std::chrono::milliseconds>>;
  const int kRefused = 10061;
  const int kTimedOut = 10060;
  const int kUnreachable = 10051;
  const struct {
    const char* name;
    std::vector<ScriptedAddress> addresses;
    int resolverError;
    const char* outcome;  // "(no error)" for a connection
    int kept;
    std::chrono::milliseconds endsAt;
    Started started;
    std::vector<size_t> closed;
  } cases[] = {
      // A routed but broken IPv6 first, the IPv4 that answers second.
      {"first silent, second answers",
       {{kNever}, {30ms}},
       0,
       "(no error)",
       1,
       280ms,
       {{0, 0ms}, {1, 250ms}},
       {0}},
      {"a later address connects first",
       {{2000ms}, {20ms}, {kNever}},
       0,
       "(no error)",
       1,
       270ms,
       {{0, 0ms}, {1, 250ms}},
       {0}},
      {"one address", {{40ms}}, 0, "(no error)", 0, 40ms, {{0, 0ms}}, {}},
      // A failure hands its turn to the next address at once.
      {"every address refused",
       {{5ms, kRefused}, {7ms, kRefused}},
       0,
       "Socket Error # 10061\r\nConnection refused.",
       -1,
       12ms,
       {{0, 0ms}, {1, 5ms}},
       {}},
      // Whichever attempt fails, the earliest or a later one while an earlier one still
      // hangs, the next address starts at that moment, not when the hanging one's delay ends.
      {"a later attempt fails while the first hangs",
       {{kNever}, {100ms, kRefused}, {20ms}},
       0,
       "(no error)",
       2,
       370ms,
       {{0, 0ms}, {1, 250ms}, {2, 350ms}},
       {0}},
      {"an earlier attempt fails while a later one hangs",
       {{300ms, kRefused}, {kNever}, {20ms}},
       0,
       "(no error)",
       2,
       320ms,
       {{0, 0ms}, {1, 250ms}, {2, 300ms}},
       {1}},
      {"no route at once, then a connection",
       {{0ms, 0, kUnreachable}, {15ms}},
       0,
       "(no error)",
       1,
       15ms,
       {{0, 0ms}, {1, 0ms}},
       {}},
      {"every address unreachable at once",
       {{0ms, 0, kUnreachable}, {0ms, 0, kUnreachable}},
       0,
       "Socket Error # 10051\r\nNetwork is unreachable.",
       -1,
       0ms,
       {{0, 0ms}, {1, 0ms}},
       {}},
      // The system gives up on each after its three SYNs, well within our limit: its own
      // number reaches the box.
      {"every address times out in the system",
       {{21000ms, kTimedOut}, {21000ms, kTimedOut}},
       0,
       "Socket Error # 10060\r\nConnection timed out.",
       -1,
       21250ms,
       {{0, 0ms}, {1, 250ms}},
       {}},
      {"every address silent",
       {{kNever}, {kNever}, {kNever}},
       0,
       "Connect timed out.",
       -1,
       30s,
       {{0, 0ms}, {1, 250ms}, {2, 500ms}},
       {0, 1, 2}},
      {"the resolver fails", {}, 11001, "Socket Error # 11001\r\nHost not found.", -1, 0ms, {}, {}},
      {"the resolver answers no address",
       {},
       0,
       "Socket Error # 11001\r\nHost not found.",
       -1,
       0ms,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedAttempts attempts(clock, c.addresses, c.resolverError);
    RacingConnector connector(attempts, clock);
    std::string answer;
    const Caught caught = CatchError([&] {
      answer = HttpGet(connector, ParseServerAddress("h"), "/", kVersionQueryLimits, clock);
    });
    EXPECT_EQ(caught.text(), c.outcome);
    EXPECT_EQ(answer, c.kept >= 0 ? "2.2.0" : "");
    EXPECT_EQ(attempts.kept, c.kept);
    EXPECT_EQ(clock.Elapsed(), c.endsAt);
    EXPECT_EQ(attempts.started, c.started);
    EXPECT_EQ(attempts.closed, c.closed);
  }
}

TEST(RaceConnect, TriesSixteenAddressesAtMost) {
  FakeClock clock;
  ScriptedAttempts attempts(clock,
                            std::vector<ScriptedAddress>(40, ScriptedAddress{0ms, 0, 10061}));
  EXPECT_EQ(ErrorText([&] { RaceConnect(attempts, "h", 80, 30s, clock); }),
            "Socket Error # 10061\r\nConnection refused.");
  EXPECT_EQ(attempts.started.size(), kMaxConnectAttempts);
}

}  // namespace
