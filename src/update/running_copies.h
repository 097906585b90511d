#pragma once
// Ending the running copies of the application before its executable is replaced.
//
// Terminating a process only starts its end: it finishes once its pending I/O is over (a
// stalled network drive can hold it), and until then its image stays in use. So every copy
// is opened so that it can be both ended and waited for, all of them are asked to end, and
// then all of them are waited for, in groups of at most kMaxCopiesWaitedTogether, within
// kCopiesEndLimit in all. A copy still running after that means no replacement.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "update/retry.h"

// The most one wait can cover (MAXIMUM_WAIT_OBJECTS on Windows).
constexpr size_t kMaxCopiesWaitedTogether = 64;
// How long every copy together may take to end, from the first wait on.
constexpr std::chrono::milliseconds kCopiesEndLimit{10000};

// The copies found running, each opened so that it can be ended and waited for; destroying
// the object releases them.
class RunningCopies {
 public:
  virtual ~RunningCopies() = default;
  virtual size_t Count() = 0;
  // Asks copy `index` to end with exit code 0; the answer is not looked at (the wait tells).
  virtual void Terminate(size_t index) = 0;
  // Waits at most `wait` until the copies first .. first + count - 1 (1 to
  // kMaxCopiesWaitedTogether of them) have all ended. False when they had not by then, or
  // when the wait itself failed.
  virtual bool WaitForAll(size_t first, size_t count, std::chrono::milliseconds wait) = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every running process whose image name matches `exe` (ImageNameMatches). One that
  // cannot be opened (another user's, a higher one's) is left out: it keeps running, and
  // the replacement then finds its executable in use. nullptr, as an empty table: none.
  virtual std::unique_ptr<RunningCopies> OpenCopies(const std::wstring& exe) = 0;
};

// Asks every running copy of `exe` to end, then waits for all of them within
// kCopiesEndLimit on `clock`. True when every copy opened has ended (none at all included).
bool EncerrarProcesso(ProcessTable& table, MonotonicClock& clock, const std::wstring& exe);
