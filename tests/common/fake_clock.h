#pragma once
// Time that passes only when a test says so, or when the code under test pauses: for the HTTP
// client's time limits, the transfer's pace and the retries alike.
#include <chrono>

#include "update/clock.h"

class FakeClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  // A pause takes exactly its time on this clock; Paused() sums them.
  void Pause(std::chrono::milliseconds duration) override {
    paused_ += duration;
    now_ += duration;
  }
  void Advance(std::chrono::milliseconds by) { now_ += by; }
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        now_ - std::chrono::steady_clock::time_point{});
  }
  std::chrono::milliseconds Paused() const { return paused_; }

 private:
  std::chrono::steady_clock::time_point now_{};
  std::chrono::milliseconds paused_{0};
};
