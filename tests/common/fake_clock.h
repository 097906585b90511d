#pragma once
// Time that passes only when a test says so, for the HTTP client's time limits.
#include <chrono>

#include "update/http_client.h"

class FakeClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Advance(std::chrono::milliseconds by) { now_ += by; }
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        now_ - std::chrono::steady_clock::time_point{});
  }

 private:
  std::chrono::steady_clock::time_point now_{};
};
