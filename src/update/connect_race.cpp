#include "update/connect_race.h"

#include <algorithm>

#include "base/errors.h"

using TimePoint = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

std::unique_ptr<Socket> RaceConnect(ConnectAttempts& attempts, const std::string& host,
                                    uint16_t port, milliseconds wait, MonotonicClock& clock) {
  const TimePoint deadline = clock.Now() + wait;
  const size_t count = std::min(attempts.Resolve(host, port), kMaxConnectAttempts);
  if (count == 0) throw SocketError(11001);  // WSAHOST_NOT_FOUND
  size_t next = 0;                           // the next address to try
  size_t underWay = 0;                       // attempts started and not yet ended
  TimePoint nextStart = clock.Now();
  int lastError = 0;
  for (;;) {
    const TimePoint now = clock.Now();
    if (now >= deadline) break;
    // Start every address that is due; one that fails at once hands its turn on.
    while (next < count && (underWay == 0 || now >= nextStart)) {
      const int error = attempts.Start(next++);
      if (error != 0) {
        lastError = error;
        continue;
      }
      ++underWay;
      nextStart = now + kConnectAttemptDelay;
    }
    if (underWay == 0) throw SocketError(lastError);
    const TimePoint until = next < count ? std::min(nextStart, deadline) : deadline;
    const std::optional<ConnectAttempts::Finished> ended =
        attempts.WaitForAny(std::chrono::ceil<milliseconds>(until - now));
    if (!ended) continue;
    if (ended->error == 0) return attempts.Keep(ended->address);
    lastError = ended->error;
    if (--underWay == 0 && next == count) throw SocketError(lastError);
    nextStart = clock.Now();  // so does one that fails later
  }
  attempts.CloseAll();
  return nullptr;
}
