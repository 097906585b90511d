#include "update/release_download.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/errors.h"
#include "update/transfer_pace.h"
#include "base/texts.h"

namespace {

// Ends the transfer from inside the sink with a result of its own.
struct Ended {
  DownloadResult result;
};

class Receiver final : public BodySink {
 public:
  Receiver(ReleaseSink& sink, StreamHash& hash, ReleaseProgress& progress, uint64_t expectedSize,
           MonotonicClock& clock)
      : sink_(sink), hash_(hash), progress_(progress), expectedSize_(expectedSize), clock_(clock) {}

  void Begin(std::optional<uint64_t> length) override {
    maximum_ = length.value_or(expectedSize_);
    step_ = std::max(kReportStepBytes, maximum_ / kReportsPerTransfer);
    Report();
  }
  void Take(const char* bytes, size_t size) override {
    // The client stops at its body limit; this holds whatever limit it was given.
    if (size > expectedSize_ - bytes_) throw Ended{DownloadResult::TooLarge};
    if (!sink_.Write(bytes, size) || !hash_.Add(bytes, size)) throw Ended{DownloadResult::Failed};
    bytes_ += size;
    // Each report reaches the bar on the UI thread, which must have shown them all before
    // the installation runs there: a few hundred at most, however the bytes come.
    const auto now = clock_.Now();
    if (bytes_ - reported_ >= step_ || bytes_ == maximum_ || now - reportedAt_ >= kReportInterval) {
      Report();
    }
  }
  uint64_t bytes() const { return bytes_; }

 private:
  void Report() {
    reported_ = bytes_;
    reportedAt_ = clock_.Now();
    if (!progress_.Report(bytes_, maximum_)) throw Ended{DownloadResult::Stopped};
  }

  ReleaseSink& sink_;
  StreamHash& hash_;
  ReleaseProgress& progress_;
  const uint64_t expectedSize_;
  MonotonicClock& clock_;
  uint64_t maximum_ = 0;
  uint64_t step_ = kReportStepBytes;
  uint64_t bytes_ = 0;
  uint64_t reported_ = 0;
  std::chrono::steady_clock::time_point reportedAt_{};
};

}  // namespace

HttpLimits ReleaseLimits(uint64_t expectedSize) {
  const uint64_t most = std::numeric_limits<size_t>::max();
  return kVersionQueryLimits.WithMaxBody(static_cast<size_t>(std::min(expectedSize, most)));
}

ReleaseDownload DownloadRelease(SocketConnector& connector, const RedirectRule& rule,
                                const std::string& target, uint64_t expectedSize, ReleaseSink& sink,
                                StreamHash& hash, ReleaseProgress& progress,
                                MonotonicClock& clock) {
  ReleaseDownload outcome;
  Receiver receiver(sink, hash, progress, expectedSize, clock);
  const HttpLimits limits = ReleaseLimits(expectedSize);
  TransferPace pace(clock.Now());
  ServerAddress server = rule.server;
  std::string at = target;
  try {
    for (int redirects = 0;; ++redirects) {
      const std::optional<std::string> location =
          StreamGet(connector, server, at, kReleaseRequestHeaders, limits, pace, receiver, clock);
      if (!location) break;
      outcome.redirects.push_back(*location);
      RedirectStep next = NextRedirect(rule, server, *location);
      outcome.lastRedirect = next.verdict;
      if (next.verdict == RedirectVerdict::Https) outcome.detail = kHttpsRedirectText;
      if (next.verdict != RedirectVerdict::Follow || redirects == kMaxReleaseRedirects) {
        return outcome;
      }
      server = std::move(next.server);
      at = std::move(next.target);
    }
    outcome.bytes = receiver.bytes();
    // A digest that cannot be finished is no digest: a failed download, not a forgery.
    if (!hash.Finish(outcome.sha256)) {
      outcome.hashFailed = true;
      outcome.sha256 = {};
      return outcome;
    }
    outcome.result = DownloadResult::Completed;
  } catch (const Ended& ended) {
    outcome.result = ended.result;
    outcome.bytes = receiver.bytes();
  } catch (const BodyOverLimit&) {
    outcome.result = DownloadResult::TooLarge;  // past the statement's size
    outcome.bytes = receiver.bytes();
  } catch (const Error&) {
    outcome.bytes = receiver.bytes();
    outcome.error = std::current_exception();
  }
  return outcome;
}
