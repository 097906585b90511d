// ReadResponseBody, and the release's streamed reading (ReadStreamedResponse), over a socket
// that serves the fuzz input in pieces, under small limits so that inputs of a few KiB reach
// every one of them.
//
// Input: byte 0 holds flags; bits 0-3 are a count L of piece sizes that follow (bytes
// 1..L, each a size 1..256 for one of the first L reads; after them the rest comes as fast
// as the reader takes it, since every read costs the reader a 64 KiB buffer and a long run of
// small reads only slows the search down); bits 4-6 say how the stream ends:
//   0/1 the peer closes, 2 silence (each wait ends empty and costs its whole time),
//   3 a reset, 4 the stream's last 16 bytes again and again without end, 5 the same one
//   byte per 9 s, 6/7 the peer closes;
// bit 7 sends the rest to ParseServerAddress instead. The rest is what the server sends.
// Data arrives in no time; time passes only in the waits of endings 2 and 5.
//
// Checks: only the program's Error escapes; a piece size never changes the outcome (the
// same bytes delivered in one piece give the same body or the same error); a body is never
// longer than what was sent nor than the body limit; Receive is never asked for zero bytes
// (a real recv would answer 0, which reads as a close) and never waits longer than the read
// limit or past the request's end; an endless stream ends with an error after a bounded
// number of bytes, and no answer outlasts the whole-request limit.
// The streamed reading of the same stream: only Error escapes; its outcome does not depend on
// the pieces either; the sink hears of the body once, before its first byte, and never gets
// more than the body limit, nor more than an announced length; every wait is bounded by the
// transfer's pace (at most its stall limit), and no stream outlasts the pace's bound; a body
// it returns is the very body the buffered reading returns.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caught_error.h"
#include "fake_clock.h"
#include "memory_socket.h"
#include "base/errors.h"
#include "update/http_client.h"
#include "update/server_addresses.h"
#include "update/transfer_pace.h"

namespace {

using std::chrono::milliseconds;
using Ending = MemorySocket::Ending;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "http_response_fuzz: %s\n", what);
  std::abort();
}

constexpr HttpLimits kLimits = [] {
  HttpLimits limits{};
  limits.maxLineBytes = 64;
  limits.maxHeaderBytes = 512;
  limits.maxInterimResponses = 2;
  limits.maxChunkFramingBytes = 256;
  limits.maxBodyBytes = 1024;
  limits.connectTimeout = std::chrono::seconds(20);
  limits.readTimeout = std::chrono::seconds(30);
  limits.requestTimeout = std::chrono::seconds(100);
  return limits;
}();
constexpr milliseconds kTrickle = std::chrono::seconds(9);
// What an endless stream may cost past the input: every budget once, and a read of
// look-ahead for each of the few reads that can overshoot one.
constexpr uint64_t kMostPastTheInput = kLimits.maxLineBytes + kLimits.maxHeaderBytes +
                                       kLimits.maxChunkFramingBytes + kLimits.maxBodyBytes +
                                       4 * 64 * 1024;

// The reader's side of the socket's contract, checked on every receive; a runaway reader
// (see MemorySocket) stops the run at once.
class CheckedSocket final : public Socket {
 public:
  CheckedSocket(MemorySocket& socket, FakeClock& clock) : socket_(socket), clock_(clock) {}

  void SendAll(std::string_view bytes) override { socket_.SendAll(bytes); }

  // A streamed reading: its waits are bounded by the pace, not by the read limits.
  bool paced = false;

  std::optional<size_t> Receive(char* buffer, size_t capacity, milliseconds wait) override {
    if (capacity == 0) Fail("Receive asked for 0 bytes");
    if (paced) {
      if (wait > kStallLimit || wait.count() <= 0) Fail("a wait outside the pace");
    } else {
      if (wait > kLimits.readTimeout || wait.count() <= 0) Fail("a wait outside the read limit");
      if (clock_.Elapsed() + wait > kLimits.requestTimeout) Fail("a wait past the request's end");
    }
    const std::optional<size_t> got = socket_.Receive(buffer, capacity, wait);
    if (socket_.runaway() != nullptr) Fail(socket_.runaway());
    return got;
  }

 private:
  MemorySocket& socket_;
  FakeClock& clock_;
};

struct Outcome {
  std::string body;
  Caught error;  // none when the body was read
  milliseconds elapsed{};

  bool operator==(const Outcome& o) const {
    return error.kind == o.error.kind && body == o.body && error.message == o.error.message &&
           error.code == o.error.code && elapsed == o.elapsed;
  }
};

Outcome Read(std::string_view stream, std::vector<size_t> pieces, Ending ending) {
  FakeClock clock;
  MemorySocket socket(std::string(stream),
                      MemorySocket::Shape{std::move(pieces), SIZE_MAX, ending, &clock, kTrickle,
                                          kMostPastTheInput});
  CheckedSocket checked(socket, clock);
  Outcome outcome;
  outcome.error = CatchError([&] { outcome.body = ReadResponseBody(checked, kLimits, clock); });
  if (outcome.error.kind == Caught::Kind::kError && outcome.error.message.empty())
    Fail("an error with no text");
  outcome.elapsed = clock.Elapsed();
  if (outcome.elapsed > kLimits.requestTimeout) Fail("the answer outlasted the request limit");
  if (!outcome.error) {
    if (outcome.body.size() > kLimits.maxBodyBytes) Fail("body over the limit");
    if (outcome.body.size() > stream.size() + socket.pastTheEnd())
      Fail("body longer than the stream");
  }
  return outcome;
}

class CheckedSink final : public BodySink {
 public:
  void Begin(std::optional<uint64_t> length) override {
    if (begun) Fail("the body begun twice");
    begun = true;
    announced = length;
  }
  void Take(const char* bytes, size_t size) override {
    if (!begun) Fail("body bytes before the body began");
    if (size == 0) Fail("an empty piece");
    body.append(bytes, size);
    if (body.size() > kLimits.maxBodyBytes) Fail("streamed body over the limit");
    if (announced && body.size() > *announced) Fail("streamed body over its length");
  }
  bool begun = false;
  std::optional<uint64_t> announced;
  std::string body;
};

struct Streamed {
  std::optional<std::string> location;
  std::string body;
  Caught error;
  milliseconds elapsed{};

  bool operator==(const Streamed& o) const {
    return error.kind == o.error.kind && error.message == o.error.message &&
           location == o.location && body == o.body && elapsed == o.elapsed;
  }
};

Streamed Stream(std::string_view stream, std::vector<size_t> pieces, Ending ending) {
  FakeClock clock;
  MemorySocket socket(std::string(stream),
                      MemorySocket::Shape{std::move(pieces), SIZE_MAX, ending, &clock, kTrickle,
                                          kMostPastTheInput});
  CheckedSocket checked(socket, clock);
  checked.paced = true;
  TransferPace pace(clock.Now());
  CheckedSink sink;
  Streamed streamed;
  streamed.error = CatchError(
      [&] { streamed.location = ReadStreamedResponse(checked, kLimits, pace, sink, clock); });
  if (streamed.error.kind == Caught::Kind::kError && streamed.error.message.empty())
    Fail("a streamed error with no text");
  streamed.body = sink.body;
  streamed.elapsed = clock.Elapsed();
  // Inputs are far too small to keep 1 KiB a second: past the first minute, one more wait
  // for the trickle's next byte at the most.
  if (streamed.elapsed > kStallLimit + kTrickle) Fail("the stream outlasted the pace");
  if (!streamed.error && streamed.location && streamed.location->empty())
    Fail("a redirect to nowhere");
  return streamed;
}

void CheckServerAddress(std::string_view text) {
  try {
    const ServerAddress address = ParseServerAddress(text);
    if (address.host.empty()) Fail("empty host accepted");
    if (address.port == 0) Fail("port 0 accepted");
    if (address.hostHeader != text) Fail("Host header differs from the setting");
    if (text.find(':') == std::string_view::npos && (address.port != 80 || address.host != text)) {
      Fail("an address without a colon is not the host on port 80");
    }
  } catch (const Error&) {
  }
}

Ending EndingOf(unsigned bits) {
  switch (bits) {
    case 2: return Ending::kSilence;
    case 3: return Ending::kReset;
    case 4: return Ending::kEndless;
    case 5: return Ending::kTrickle;
    default: return Ending::kClose;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const size_t count = flags & 0x0F;
  if (size < 1 + count) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) pieces.push_back(size_t{data[1 + i]} + 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

  if (flags & 0x80) {
    CheckServerAddress(stream);
    return 0;
  }

  const Ending ending = EndingOf((flags >> 4) & 7);
  const Outcome pieced = Read(stream, pieces, ending);
  if (!pieces.empty() && !(Read(stream, {}, ending) == pieced)) {
    Fail("the outcome depends on how the stream was split");
  }
  const Streamed streamed = Stream(stream, pieces, ending);
  if (!pieces.empty() && !(Stream(stream, {}, ending) == streamed)) {
    Fail("the streamed outcome depends on how the stream was split");
  }
  if (!streamed.error && !streamed.location && (pieced.error || pieced.body != streamed.body)) {
    Fail("a streamed body the buffered reading does not return");
  }
  return 0;
}
