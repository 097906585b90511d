#include "update/running_copies.h"

#include <algorithm>

bool EncerrarProcesso(ProcessTable& table, MonotonicClock& clock, const std::wstring& exe) {
  const std::unique_ptr<RunningCopies> copies = table.OpenCopies(exe);
  if (!copies) return true;
  const size_t count = copies->Count();
  // All asked first, so that they end side by side and the bound is not paid per copy.
  for (size_t index = 0; index < count; ++index) copies->Terminate(index);

  const auto started = clock.Now();
  for (size_t first = 0; first < count; first += kMaxCopiesWaitedTogether) {
    const size_t group = std::min(kMaxCopiesWaitedTogether, count - first);
    // Past the bound a group is still looked at once: copies that have ended by then count.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(kCopiesEndLimit - (clock.Now() - started));
    if (!copies->WaitForAll(first, group, std::max(left, std::chrono::milliseconds(0)))) {
      return false;
    }
  }
  return true;
}
