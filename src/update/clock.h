#pragma once
// The one clock the core reads: the HTTP client's time limits, the transfer's pace and the
// retries' waits all take it, so that tests run them on a fake clock (tests/common) and the
// program on the system's.
#include <chrono>

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits `duration` (nothing for a negative one) before the next look at Now().
  virtual void Pause(std::chrono::milliseconds duration) = 0;
};

// The system's clock. Defined once per platform beside the rest of its system code:
// update/win/system_clock.cpp on Windows, tools/posix_clock.cpp for the native tests and tools.
MonotonicClock& SystemClock();
