#pragma once
// A wait's length as the system's waits take it.
#include <windows.h>

#include <chrono>

// Milliseconds for WaitForSingleObject and the like: none for a wait already over, and
// never INFINITE, which would wait for ever.
inline DWORD WaitMilliseconds(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) return 0;
  return wait.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(wait.count());
}
