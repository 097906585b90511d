/*
 * Supplies one shared monotonic clock: a function-local WindowsClock that reads steady_clock and
 * pauses with Sleep.
 */
#include "update/clock.h"

#include <windows.h>

namespace {

class WindowsClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  // A negative duration is clamped to 0 before the cast to DWORD, so it cannot wrap into a very
  // long sleep.
  void Pause(std::chrono::milliseconds duration) override {
    ::Sleep(static_cast<DWORD>(duration.count() < 0 ? 0 : duration.count()));
  }
};

}  // namespace

MonotonicClock& SystemClock() {
  static WindowsClock clock;
  return clock;
}
