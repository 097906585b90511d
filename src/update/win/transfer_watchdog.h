#pragma once
// The time bound of the executable's download. A stalled URLDownloadToFileW makes no
// callback at all, so the bound cannot live in the progress object: the window checks it on
// a timer of its own, and gives the update up while the worker is still in the call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "update/transfer_pace.h"

// Shared by the worker, its progress object and the window's watchdog, each of which may
// be gone first; handed to each of them, never reached through a global.
class TransferWatch {
 public:
  // Worker: the executable's transfer starts now; and it has returned.
  void Begin();
  void End() { ended_ = true; }
  // Progress object, any thread: a byte count urlmon reported.
  void Reported(uint64_t bytes);

  std::optional<TransferPace::Clock::time_point> Began() const;
  bool Ended() const { return ended_; }
  uint64_t ReportedBytes() const { return reported_; }

  // UI thread: the watchdog gave the update up; whatever the worker brings later is not
  // installed.
  void Abandon() { abandoned_ = true; }
  bool Abandoned() const { return abandoned_; }

 private:
  std::atomic<TransferPace::Clock::rep> began_{0};  // 0: not begun
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> reported_{0};
  std::atomic<bool> abandoned_{false};
};

// Checked on the UI thread, once a second, from IniciarDownload on.
class TransferWatchdog {
 public:
  enum class State { Waiting, Finished, TooSlow };

  // `destination` is the file the transfer writes, `url` its address (for the cache entry).
  TransferWatchdog(std::shared_ptr<TransferWatch> watch, std::wstring destination, std::wstring url)
      : watch_(std::move(watch)), destination_(std::move(destination)), url_(std::move(url)) {}

  // Waiting until the transfer has begun and while it keeps its pace; Finished once it has
  // ended (or been given up); TooSlow when it is to be given up now.
  State Check();
  // Marks the update abandoned and removes what the transfer has left so far, where it
  // can: the worker may still hold it. The next run removes whatever stays.
  void GiveUp();

 private:
  std::shared_ptr<TransferWatch> watch_;
  std::wstring destination_;
  std::wstring url_;
  std::optional<TransferPace> pace_;
};
