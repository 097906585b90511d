// ReadResponseBody over a socket that serves the fuzz input in pieces.
//
// Input: byte 0 holds flags; bits 0-3 are a count L of piece sizes that follow (bytes
// 1..L, each a size 1..256 for one of the first L reads; after them the rest comes as fast
// as the reader takes it, since every read costs the reader a 64 KiB buffer and a long run of
// small reads only slows the search down); bits 4-5 say how the stream ends
// (0/1 the peer closes, 2 a read timeout, 3 a reset); bit 7 sends the rest to
// ParseServerAddress instead. The rest is what the server sends.
//
// Checks: only the program's Error escapes; a piece size never changes the outcome (the
// same bytes delivered in one piece give the same body or the same error); a body is never
// longer than what was sent; Receive is never asked for zero bytes (a real recv would
// answer 0, which reads as a close).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "update/errors.h"
#include "update/http_client.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "http_response_fuzz: %s\n", what);
  std::abort();
}

enum class Ending { kClose, kTimeout, kReset };

class MemorySocket : public Socket {
 public:
  MemorySocket(std::string_view stream, std::vector<size_t> pieces, Ending ending)
      : stream_(stream), pieces_(std::move(pieces)), ending_(ending) {}

  void SendAll(std::string_view) override {}

  size_t Receive(char* buffer, size_t capacity) override {
    if (capacity == 0) Fail("Receive asked for 0 bytes");
    if (pos_ == stream_.size()) {
      // A reader that keeps reading after the close would spin; libFuzzer's timeout finds it,
      // but a count tells sooner and says why.
      if (++readsAfterEnd_ > 1000) Fail("more than 1000 reads after the end of the stream");
      switch (ending_) {
        case Ending::kClose: return 0;
        case Ending::kTimeout: throw Error(L"Read timed out.");
        case Ending::kReset: throw SocketError(10054);
      }
    }
    size_t n = stream_.size() - pos_;
    if (n > capacity) n = capacity;
    if (next_ < pieces_.size()) {
      const size_t piece = pieces_[next_++];
      if (n > piece) n = piece;
    }
    stream_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string_view stream_;
  std::vector<size_t> pieces_;
  Ending ending_;
  size_t pos_ = 0;
  size_t next_ = 0;
  int readsAfterEnd_ = 0;
};

struct Outcome {
  enum Kind { kBody, kProtocol, kSocket, kError } kind = kBody;
  std::string body;
  std::wstring message;
  int code = 0;

  bool operator==(const Outcome& o) const {
    return kind == o.kind && body == o.body && message == o.message && code == o.code;
  }
};

Outcome Read(std::string_view stream, std::vector<size_t> pieces, Ending ending) {
  MemorySocket socket(stream, std::move(pieces), ending);
  Outcome outcome;
  try {
    outcome.body = ReadResponseBody(socket);
  } catch (const HttpProtocolError& e) {
    outcome.kind = Outcome::kProtocol;
    outcome.message = e.message();
    outcome.code = e.statusCode();
  } catch (const SocketError& e) {
    outcome.kind = Outcome::kSocket;
    outcome.message = e.message();
    outcome.code = e.winsockError();
  } catch (const Error& e) {
    outcome.kind = Outcome::kError;
    outcome.message = e.message();
  }
  return outcome;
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

  const unsigned endBits = (flags >> 4) & 3;
  const Ending ending = endBits == 2 ? Ending::kTimeout : endBits == 3 ? Ending::kReset : Ending::kClose;

  const Outcome pieced = Read(stream, pieces, ending);
  if (pieced.kind == Outcome::kBody && pieced.body.size() > stream.size()) {
    Fail("body longer than the stream");
  }
  if (!pieces.empty() && !(Read(stream, {}, ending) == pieced)) {
    Fail("the outcome depends on how the stream was split");
  }
  return 0;
}
