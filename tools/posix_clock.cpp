/*
 * Steady-clock readings and sleeps behind MonotonicClock; SystemClock returns one shared instance.
 */
#include "update/clock.h"

#include <thread>

namespace {

class PosixClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Pause(std::chrono::milliseconds duration) override {
    // Zero or negative durations return at once.
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
};

}  // namespace

MonotonicClock& SystemClock() {
  static PosixClock clock;
  return clock;
}
