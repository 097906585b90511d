#pragma once
// How slow a download may be before it is given up: a server, a proxy or a captive portal
// that stalls or trickles must not keep the window (which has no close box) and the
// folder's claim for ever.
#include <chrono>
#include <cstdint>

// A transfer ends when no byte has arrived for kStallLimit, or when, past its first
// kStallLimit, fewer than kMinBytesPerSecond have arrived for each second since it began.
constexpr std::chrono::seconds kStallLimit{60};
constexpr uint64_t kMinBytesPerSecond = 1024;

// True when a transfer that began `elapsed` ago, with `bytes` in so far and the last new
// byte seen `sinceLastByte` ago, is to be ended.
bool TransferTooSlow(std::chrono::milliseconds elapsed, std::chrono::milliseconds sinceLastByte,
                     uint64_t bytes);

// Follows one transfer through the counts its observers report (several sources, each
// possibly behind the others): the highest count seen and when it last grew.
class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TransferPace(Clock::time_point began) : began_(began), grew_(began) {}

  // A count seen at `now`; one no higher than the highest so far changes nothing.
  void Observe(Clock::time_point now, uint64_t bytes);
  bool TooSlow(Clock::time_point now) const;
  // How long from `now`, with no further byte, until TooSlow holds (0 when it does now): the
  // longest a wait for data may take.
  std::chrono::milliseconds UntilTooSlow(Clock::time_point now) const;
  uint64_t Bytes() const { return bytes_; }

 private:
  Clock::time_point began_;
  Clock::time_point grew_;
  uint64_t bytes_ = 0;
};
