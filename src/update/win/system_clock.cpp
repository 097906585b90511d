#include "update/win/system_clock.h"

#include <windows.h>

std::chrono::steady_clock::time_point SystemClock::Now() {
  return std::chrono::steady_clock::now();
}

void SystemClock::Pause(std::chrono::milliseconds duration) {
  ::Sleep(static_cast<DWORD>(duration.count() < 0 ? 0 : duration.count()));
}
