#pragma once
// Retrying a step that someone else's handle holds up for a moment: a dying copy of the
// application, a scanner or an indexer lets go within kReplaceRetryLimit.
#include <chrono>

#include "update/clock.h"

constexpr std::chrono::milliseconds kReplaceRetryLimit{5000};
constexpr std::chrono::milliseconds kReplaceRetryInterval{100};

// Calls `once` until it gives an answer, for up to kReplaceRetryLimit: an empty answer
// (nullopt) means "held by someone, try again". The empty answer when the time is up.
template <typename Once>
auto WhileHeld(MonotonicClock& clock, Once once) -> decltype(once()) {
  const auto started = clock.Now();
  // The count bound keeps the loop finite even if the clock does not move.
  const long long maxTries = kReplaceRetryLimit / kReplaceRetryInterval + 1;
  for (long long attempt = 1;; ++attempt) {
    auto answer = once();
    if (answer) return answer;
    if (attempt >= maxTries || clock.Now() - started >= kReplaceRetryLimit) return answer;
    clock.Pause(kReplaceRetryInterval);
  }
}
