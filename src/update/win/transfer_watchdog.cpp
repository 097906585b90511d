#include "update/win/transfer_watchdog.h"

#include <windows.h>
#include <wininet.h>

#include "platform/files.h"
#include "platform/system_library.h"

namespace {

// The size of the file as the folder lists it, without opening it (no handle of ours may
// get in the way of the transfer's own); 0 when there is none.
uint64_t ListedSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

void TransferWatch::Begin() {
  const TransferPace::Clock::rep now = TransferPace::Clock::now().time_since_epoch().count();
  began_ = now == 0 ? 1 : now;
}

void TransferWatch::Reported(uint64_t bytes) {
  uint64_t seen = reported_.load();
  while (bytes > seen && !reported_.compare_exchange_weak(seen, bytes)) {
  }
}

std::optional<TransferPace::Clock::time_point> TransferWatch::Began() const {
  const TransferPace::Clock::rep began = began_;
  if (began == 0) return std::nullopt;
  return TransferPace::Clock::time_point(TransferPace::Clock::duration(began));
}

TransferWatchdog::State TransferWatchdog::Check() {
  if (watch_->Ended() || watch_->Abandoned()) return State::Finished;
  const std::optional<TransferPace::Clock::time_point> began = watch_->Began();
  if (!began) return State::Waiting;  // the statement is still being fetched
  if (!pace_) pace_.emplace(*began);
  const TransferPace::Clock::time_point now = TransferPace::Clock::now();
  // Two counts of bytes received, the higher one wins. Wine's urlmon reports every arrival
  // of a slow transfer (a fast one only at its start and end) and writes the destination
  // only at the end, from its cache file; the folder's listing covers a urlmon that writes
  // the destination as the data arrive and reports less often.
  pace_->Observe(now, watch_->ReportedBytes());
  pace_->Observe(now, ListedSize(destination_));
  return pace_->TooSlow(now) ? State::TooSlow : State::Waiting;
}

void TransferWatchdog::GiveUp() {
  watch_->Abandon();
  // The name only, never what a link reaches; what cannot go now the next run removes.
  RemoveNameOnly(destination_);
  // On the window's timer: nothing may throw here.
  if (auto purge = FIND_SYSTEM_FUNCTION(L"wininet.dll", DeleteUrlCacheEntryW)) purge(url_.c_str());
}
