#pragma once
// The system's clock for the retries.
#include <chrono>

#include "update/retry.h"

class SystemClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override;
  void Pause(std::chrono::milliseconds duration) override;
};
