#pragma once
// A Socket over bytes in memory, for the response reader's tests and its fuzz target.
//
// Reads: the first ones take at most the sizes in `firstPieces`, every later one at most
// `piece`, so that read boundaries fall wherever a test wants them. Data costs no time.
// After the last byte the stream ends as `ending` says:
//   kClose    the peer closes (every read returns 0);
//   kSilence  every wait ends empty and costs its whole time on the clock;
//   kReset    every read throws SocketError 10054;
//   kEndless  the stream's last 16 bytes again and again, as fast as they are read;
//   kTrickle  the same, one byte per `trickleEvery` of clock time (a shorter wait ends empty
//             and costs its whole time).
// An empty stream cannot repeat its tail and closes instead.
// A reader that keeps reading after the end would spin: after 100000 reads past the end, or
// more than `mostPastTheEnd` bytes handed out past it, the socket closes for good and
// runaway() says which limit was hit.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "base/errors.h"
#include "update/socket.h"

class MemorySocket final : public Socket {
 public:
  enum class Ending { kClose, kSilence, kReset, kEndless, kTrickle };
  struct Shape {
    std::vector<size_t> firstPieces;
    size_t piece = SIZE_MAX;
    Ending ending = Ending::kClose;
    FakeClock* clock = nullptr;  // needed by kSilence and kTrickle
    std::chrono::milliseconds trickleEvery{0};
    uint64_t mostPastTheEnd = UINT64_MAX;
  };

  // Every read `piece` bytes at the most, then the close.
  MemorySocket(std::string bytes, size_t piece)
      : MemorySocket(std::move(bytes), Shape{{}, piece}) {}
  MemorySocket(std::string bytes, Shape shape)
      : bytes_(std::move(bytes)), shape_(std::move(shape)) {
    if (bytes_.empty() &&
        (shape_.ending == Ending::kEndless || shape_.ending == Ending::kTrickle)) {
      shape_.ending = Ending::kClose;
    }
  }

  void SendAll(std::string_view) override {}

  std::optional<size_t> Receive(char* buffer, size_t capacity,
                                std::chrono::milliseconds wait) override {
    if (at_ >= bytes_.size()) return AfterTheEnd(buffer, capacity, wait);
    size_t n = std::min({capacity, shape_.piece, bytes_.size() - at_});
    if (next_ < shape_.firstPieces.size()) n = std::min(n, shape_.firstPieces[next_++]);
    bytes_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }

  uint64_t pastTheEnd() const { return pastTheEnd_; }
  const char* runaway() const { return runaway_; }

 private:
  static constexpr size_t kTail = 16;

  std::optional<size_t> AfterTheEnd(char* buffer, size_t capacity, std::chrono::milliseconds wait) {
    if (runaway_ != nullptr) return 0;
    if (++readsAfterEnd_ > 100000)
      return Runaway("more than 100000 reads after the end of the stream");
    switch (shape_.ending) {
      case Ending::kClose: return 0;
      case Ending::kSilence: shape_.clock->Advance(wait); return std::nullopt;
      case Ending::kReset: throw SocketError(10054);
      case Ending::kTrickle:
        if (wait < shape_.trickleEvery) {
          shape_.clock->Advance(wait);
          return std::nullopt;
        }
        shape_.clock->Advance(shape_.trickleEvery);
        capacity = 1;
        break;
      case Ending::kEndless: break;
    }
    if (pastTheEnd_ > shape_.mostPastTheEnd)
      return Runaway("an endless stream was read past every limit");
    const std::string_view tail =
        std::string_view(bytes_).substr(bytes_.size() > kTail ? bytes_.size() - kTail : 0);
    for (size_t i = 0; i < capacity; ++i, ++pastTheEnd_)
      buffer[i] = tail[pastTheEnd_ % tail.size()];
    return capacity;
  }

  std::optional<size_t> Runaway(const char* why) {
    runaway_ = why;
    return 0;
  }

  std::string bytes_;
  Shape shape_;
  size_t at_ = 0;
  size_t next_ = 0;
  int readsAfterEnd_ = 0;
  uint64_t pastTheEnd_ = 0;
  const char* runaway_ = nullptr;
};
