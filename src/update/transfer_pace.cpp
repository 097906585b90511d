#include "update/transfer_pace.h"

#include <algorithm>

using std::chrono::milliseconds;

bool TransferTooSlow(milliseconds elapsed, milliseconds sinceLastByte, uint64_t bytes) {
  if (sinceLastByte >= kStallLimit) return true;
  if (elapsed <= kStallLimit) return false;
  // In whole bytes per millisecond, so that a transfer exactly at the rate is not cut;
  // 64-bit throughout, as the release's size goes up to 4 GiB and the time is unbounded.
  const uint64_t ms = static_cast<uint64_t>(elapsed.count());
  return bytes * 1000 < ms * kMinBytesPerSecond;
}

void TransferPace::Observe(Clock::time_point now, uint64_t bytes) {
  if (bytes <= bytes_) return;
  bytes_ = bytes;
  grew_ = now;
}

bool TransferPace::TooSlow(Clock::time_point now) const {
  // A clock that seems to go back counts as no time passed.
  const auto since = [now](Clock::time_point then) {
    return now > then ? std::chrono::duration_cast<milliseconds>(now - then) : milliseconds{0};
  };
  return TransferTooSlow(since(began_), since(grew_), bytes_);
}

milliseconds TransferPace::UntilTooSlow(Clock::time_point now) const {
  const Clock::time_point stallAt = grew_ + kStallLimit;
  // The first whole millisecond at which the count falls below the rate, and never within
  // the first kStallLimit.
  const uint64_t rateMs =
      std::max<uint64_t>(milliseconds(kStallLimit).count(), bytes_ * 1000 / kMinBytesPerSecond) + 1;
  const Clock::time_point rateAt = began_ + milliseconds(static_cast<milliseconds::rep>(rateMs));
  const Clock::time_point at = std::min(stallAt, rateAt);
  if (at <= now) return milliseconds{0};
  return std::chrono::ceil<milliseconds>(at - now);
}
