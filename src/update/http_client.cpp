#include "update/http_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/errors.h"
#include "update/server_addresses.h"
#include "base/text.h"
#include "update/transfer_pace.h"
#include "base/texts.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A streamed file's reads: fewer, larger ones, as every receive costs system calls of its own.
constexpr size_t kStreamChunk = 256 * 1024;

using TimePoint = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

[[noreturn]] void ThrowClosed() { throw Error(kConnectionClosedText); }
[[noreturn]] void ThrowLineTooLong() { throw Error(kResponseLineTooLongText); }
[[noreturn]] void ThrowHeaderTooLarge() { throw Error(kResponseHeaderTooLargeText); }
[[noreturn]] void ThrowBodyTooLarge() { throw Error(kResponseBodyTooLargeText); }
// The body itself past the caller's limit (not its framing), which a caller may tell apart.
[[noreturn]] void ThrowBodyOverLimit() { throw BodyOverLimit(); }
[[noreturn]] void ThrowRequestTimedOut() { throw Error(kRequestTimedOutText); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToAsciiLower(a[i]) != ToAsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

// A line quoted in a message box: no more than kQuotedBytes of it, so that a binary or
// hostile answer cannot fill the box.
std::wstring Quoted(std::string_view bytes) { return QuotedBytes(bytes, kQuotedBytes); }

// Where a body's bytes go: a string for the small answers, the caller's sink for a streamed
// one. Counts them either way, for the body limit.
class BodyOut {
 public:
  virtual ~BodyOut() = default;
  void Append(const char* bytes, size_t count) {
    if (count == 0) return;
    Put(bytes, count);
    size_ += count;
  }
  uint64_t size() const { return size_; }

 private:
  virtual void Put(const char* bytes, size_t count) = 0;
  uint64_t size_ = 0;
};

class StringBody final : public BodyOut {
 public:
  std::string text;

 private:
  void Put(const char* bytes, size_t count) override { text.append(bytes, count); }
};

class SinkBody final : public BodyOut {
 public:
  explicit SinkBody(BodySink& sink) : sink_(sink) {}

 private:
  void Put(const char* bytes, size_t count) override { sink_.Take(bytes, count); }
  BodySink& sink_;
};

// Buffered reading over a Socket under the request's limits. Everything the response parser
// needs goes through here, so the parser only ever sees bytes, however the peer splits them,
// and every wait and every byte is accounted for in one place.
class ByteReader {
 public:
  ByteReader(Socket& socket, const HttpLimits& limits, MonotonicClock& clock, TimePoint deadline)
      : socket_(socket), limits_(limits), clock_(clock), deadline_(deadline) {}
  // A streamed transfer: waits are bounded by `pace` alone (neither the read nor the whole
  // request limit applies), and every byte received counts for it, after `before` bytes that
  // earlier answers of the same transfer brought.
  ByteReader(Socket& socket, const HttpLimits& limits, MonotonicClock& clock, TransferPace& pace)
      : socket_(socket),
        limits_(limits),
        clock_(clock),
        deadline_(),
        pace_(&pace),
        paceBase_(pace.Bytes()),
        scratch_(kStreamChunk) {}

  // One line without its terminator (LF, with an optional CR before it). Returns false when
  // the connection closed first; a partial line at the close counts as no line. A line over
  // the limit is refused as soon as that many bytes are in, whether or not its end follows.
  bool ReadLine(std::string& line) {
    size_t searchFrom = pos_;
    for (;;) {
      const char* start = buffer_.data() + searchFrom;
      const void* lf = std::memchr(start, '\n', buffer_.size() - searchFrom);
      if (lf != nullptr) {
        size_t end = static_cast<const char*>(lf) - buffer_.data();
        size_t lineEnd = end;
        if (lineEnd > pos_ && buffer_[lineEnd - 1] == '\r') --lineEnd;
        if (lineEnd - pos_ > limits_.maxLineBytes) ThrowLineTooLong();
        line.assign(buffer_, pos_, lineEnd - pos_);
        lastLineBytes_ = end + 1 - pos_;
        pos_ = end + 1;
        return true;
      }
      size_t scanned = buffer_.size() - pos_;  // unread bytes already known to hold no LF
      // One byte more than the limit may still be the CR of a line just within it.
      if (scanned > limits_.maxLineBytes + 1) ThrowLineTooLong();
      if (!Fill()) return false;
      searchFrom = pos_ + scanned;
    }
  }

  // The last line read, with its line break, goes against the header budget.
  void ChargeHeaderLine() {
    headerBytes_ += lastLineBytes_;
    if (headerBytes_ > limits_.maxHeaderBytes) ThrowHeaderTooLarge();
  }
  // ...or against the chunk framing budget.
  void ChargeFramingLine() {
    framingBytes_ += lastLineBytes_;
    if (framingBytes_ > limits_.maxChunkFramingBytes) ThrowBodyTooLarge();
  }

  // Appends exactly `count` bytes to `out`; false when the connection closed first.
  bool ReadExact(uint64_t count, BodyOut& out) {
    CheckRoom(out, count);
    uint64_t fromBuffer = std::min<uint64_t>(count, buffer_.size() - pos_);
    out.Append(buffer_.data() + pos_, static_cast<size_t>(fromBuffer));
    pos_ += static_cast<size_t>(fromBuffer);
    count -= fromBuffer;
    while (count > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(count, scratch_.size()));
      size_t got = Receive(scratch_.data(), want);
      if (got == 0) return false;
      out.Append(scratch_.data(), got);
      count -= got;
    }
    return true;
  }

  // Appends everything up to the close; never asks for more than one byte past the limit.
  void ReadToClose(BodyOut& out) {
    out.Append(buffer_.data() + pos_, buffer_.size() - pos_);
    pos_ = buffer_.size();
    CheckRoom(out, 0);
    for (;;) {
      const uint64_t room = limits_.maxBodyBytes - out.size();
      const size_t want = room < scratch_.size() ? static_cast<size_t>(room) + 1 : scratch_.size();
      size_t got = Receive(scratch_.data(), want);
      if (got == 0) return;
      out.Append(scratch_.data(), got);
      CheckRoom(out, 0);
    }
  }

  // A body may not grow past the caller's limit; checked before reading where the size is
  // announced, so a huge announced body is refused without waiting for it.
  void CheckRoom(const BodyOut& out, uint64_t more) const {
    if (out.size() > limits_.maxBodyBytes || more > limits_.maxBodyBytes - out.size()) {
      ThrowBodyOverLimit();
    }
  }

 private:
  // Receives more; false at the close. Consumed bytes are dropped once they are the larger
  // part, so a long line arriving in small pieces is not moved again for every piece.
  bool Fill() {
    if (pos_ > 0 && pos_ >= buffer_.size() - pos_) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    // Lines never need more than a small read at a time; only a body is read in large ones.
    size_t got = Receive(scratch_.data(), std::min(scratch_.size(), kReadChunk));
    buffer_.append(scratch_.data(), got);
    return got != 0;
  }

  // One wait for data, for the read limit or for what is left of the whole request,
  // whichever ends first; a wait that ends empty is that limit's failure.
  size_t Receive(char* buffer, size_t capacity) {
    if (pace_) return PacedReceive(buffer, capacity);
    const TimePoint now = clock_.Now();
    if (now >= deadline_) ThrowRequestTimedOut();
    const milliseconds left = std::chrono::ceil<milliseconds>(deadline_ - now);
    const bool requestEndsFirst = left <= limits_.readTimeout;
    const std::optional<size_t> got =
        socket_.Receive(buffer, capacity, requestEndsFirst ? left : limits_.readTimeout);
    if (!got) {
      if (requestEndsFirst) ThrowRequestTimedOut();
      throw Error(kReadTimedOutText);
    }
    return *got;
  }

  // Waits for data no longer than the pace allows, and gives the transfer up once it is too
  // slow; each wait ends at the very moment the pace would fail, so none overshoots it.
  size_t PacedReceive(char* buffer, size_t capacity) {
    for (;;) {
      const TimePoint now = clock_.Now();
      if (pace_->TooSlow(now)) throw Error(kDownloadTooSlowText);
      const milliseconds wait = std::max(pace_->UntilTooSlow(now), milliseconds{1});
      const std::optional<size_t> got = socket_.Receive(buffer, capacity, wait);
      if (!got) continue;
      received_ += *got;
      pace_->Observe(clock_.Now(), paceBase_ + received_);
      return *got;
    }
  }

  Socket& socket_;
  const HttpLimits& limits_;
  MonotonicClock& clock_;
  const TimePoint deadline_;
  TransferPace* const pace_ = nullptr;
  const uint64_t paceBase_ = 0;
  uint64_t received_ = 0;
  // Receives land here first: growing a string by a whole chunk for each receive would
  // zero-fill 64 KiB every time, however few bytes arrived.
  std::vector<char> scratch_ = std::vector<char>(kReadChunk);
  std::string buffer_;
  size_t pos_ = 0;
  size_t lastLineBytes_ = 0;
  size_t headerBytes_ = 0;
  size_t framingBytes_ = 0;
};

struct Header {
  std::string name;
  std::string value;
};

// "HTTP/<digits>.<digits> <3 digits>[ <reason>]"; returns the code or -1.
int ParseStatusCode(std::string_view line) {
  std::string_view rest = line;
  if (rest.substr(0, 5) != "HTTP/") return -1;
  rest.remove_prefix(5);
  auto digits = [&rest]() {
    size_t n = 0;
    while (n < rest.size() && IsAsciiDigit(rest[n])) ++n;
    rest.remove_prefix(n);
    return n;
  };
  if (digits() == 0 || rest.empty() || rest.front() != '.') return -1;
  rest.remove_prefix(1);
  if (digits() == 0 || rest.empty() || rest.front() != ' ') return -1;
  rest.remove_prefix(1);
  if (rest.size() < 3 || !IsAsciiDigit(rest[0]) || !IsAsciiDigit(rest[1]) ||
      !IsAsciiDigit(rest[2])) {
    return -1;
  }
  if (rest.size() > 3 && rest[3] != ' ') return -1;
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

// Header lines up to the empty line. A line starting with a blank continues the previous
// value (obsolete folding); a line without a colon is ignored.
std::vector<Header> ReadHeaders(ByteReader& reader) {
  std::vector<Header> headers;
  std::string line;
  for (;;) {
    if (!reader.ReadLine(line)) ThrowClosed();
    reader.ChargeHeaderLine();
    if (line.empty()) return headers;
    if (IsSpaceOrTab(line.front())) {
      if (!headers.empty()) {
        headers.back().value += ' ';
        headers.back().value += Trim(line);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view view(line);
    headers.push_back(
        {std::string(Trim(view.substr(0, colon))), std::string(Trim(view.substr(colon + 1)))});
  }
}

// Transfer-Encoding is a list of codings; the body is chunked when the last one is.
bool IsChunked(const std::vector<Header>& headers, bool& hasTransferEncoding) {
  hasTransferEncoding = false;
  bool chunkedLast = false;
  for (const Header& h : headers) {
    if (!EqualsIgnoreCase(h.name, "Transfer-Encoding")) continue;
    hasTransferEncoding = true;
    std::string_view value(h.value);
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string_view coding = Trim(value.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!coding.empty()) chunkedLast = EqualsIgnoreCase(coding, "chunked");
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return chunkedLast;
}

[[noreturn]] void ThrowBadLength(const std::string& value) {
  throw Error(InvalidContentLengthText(Quoted(value)));
}

// Content-Length, when present. Repeated headers or list values must all agree.
bool FindContentLength(const std::vector<Header>& headers, uint64_t& length) {
  bool found = false;
  for (const Header& h : headers) {
    if (!EqualsIgnoreCase(h.name, "Content-Length")) continue;
    std::string_view value(h.value);
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      std::string_view item = Trim(value.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (item.empty()) ThrowBadLength(h.value);
      uint64_t n = 0;
      for (char c : item) {
        if (!IsAsciiDigit(c)) ThrowBadLength(h.value);
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) ThrowBadLength(h.value);
        n = n * 10 + digit;
      }
      if (found && n != length) ThrowBadLength(h.value);
      length = n;
      found = true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return found;
}

[[noreturn]] void ThrowBadChunk(const std::string& line) {
  throw Error(InvalidChunkSizeText(Quoted(line)));
}

// chunk-size [ ";" extensions ] ; the extensions are ignored.
uint64_t ParseChunkSize(const std::string& line) {
  uint64_t size = 0;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    int digit = HexDigitValue(line[i]);
    if (digit < 0) break;
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) ThrowBadChunk(line);
    size = (size << 4) | static_cast<uint64_t>(digit);
  }
  if (i == 0) ThrowBadChunk(line);
  while (i < line.size() && IsSpaceOrTab(line[i])) ++i;
  if (i < line.size() && line[i] != ';') ThrowBadChunk(line);
  return size;
}

void ReadChunkedBody(ByteReader& reader, BodyOut& body) {
  std::string line;
  for (;;) {
    if (!reader.ReadLine(line)) ThrowClosed();
    reader.ChargeFramingLine();
    uint64_t size = ParseChunkSize(line);
    if (size == 0) break;
    if (!reader.ReadExact(size, body)) ThrowClosed();
    if (!reader.ReadLine(line)) ThrowClosed();
    reader.ChargeFramingLine();
    if (!line.empty()) {
      throw Error(kChunkWithoutLineBreakText);
    }
  }
  // Trailer fields, up to the empty line that ends the message.
  for (;;) {
    if (!reader.ReadLine(line)) ThrowClosed();
    reader.ChargeHeaderLine();
    if (line.empty()) return;
  }
}

// The status line of the final response, past any interim ones; its code in `status`.
std::string ReadFinalStatus(ByteReader& reader, const HttpLimits& limits, int& status) {
  std::string statusLine;
  for (int interim = 0;; ++interim) {
    if (!reader.ReadLine(statusLine)) ThrowClosed();
    reader.ChargeHeaderLine();
    status = ParseStatusCode(statusLine);
    if (status < 0) throw Error(InvalidResponseText(Quoted(statusLine)));
    if (status != 100) return statusLine;
    if (interim == limits.maxInterimResponses) throw Error(kTooManyInterimResponsesText);
    ReadHeaders(reader);  // an interim response: its headers go, the final one follows
  }
}

std::string ReadResponse(Socket& socket, const HttpLimits& limits, MonotonicClock& clock,
                         TimePoint deadline) {
  ByteReader reader(socket, limits, clock, deadline);
  int status = 0;
  const std::string statusLine = ReadFinalStatus(reader, limits, status);
  if (status < 200 || status > 299) throw HttpProtocolError(WidenAscii(statusLine), status);

  std::vector<Header> headers = ReadHeaders(reader);
  StringBody body;
  if (status == 204) return body.text;

  bool hasTransferEncoding = false;
  if (IsChunked(headers, hasTransferEncoding)) {
    ReadChunkedBody(reader, body);
    return body.text;
  }
  uint64_t length = 0;
  // A Transfer-Encoding other than chunked leaves the length to the close.
  if (!hasTransferEncoding && FindContentLength(headers, length)) {
    if (!reader.ReadExact(length, body)) ThrowClosed();
    return body.text;
  }
  reader.ReadToClose(body);
  return body.text;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const Header* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return &h;
  }
  return nullptr;
}

}  // namespace

// Printable ASCII as it is (a quote or backslash behind a backslash), everything else as
// \xNN, so that the bytes cannot hide the quote's end.
std::wstring QuotedBytes(std::string_view bytes, size_t most) {
  std::wstring out = L"\"";
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      out += L'\\';
      out += static_cast<wchar_t>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<wchar_t>(c);
    } else {
      out += L"\\x";
      out += static_cast<wchar_t>(UpperHexDigit(c >> 4));
      out += static_cast<wchar_t>(UpperHexDigit(c));
    }
  }
  if (bytes.size() > most) out += L"...";
  out += L'"';
  return out;
}

BodyOverLimit::BodyOverLimit() : Error(kResponseBodyTooLargeText) {}

std::string BuildGetRequest(std::string_view target, std::string_view hostHeader,
                            std::string_view extraHeaders) {
  std::string request;
  request.reserve(160 + target.size() + hostHeader.size() + extraHeaders.size());
  request += "GET ";
  request += target;
  request += " HTTP/1.1\r\n";
  request += "Content-Type: text/html\r\n";
  request += "Host: ";
  request += hostHeader;
  request += "\r\n";
  request += "Accept: text/html, */*\r\n";
  request += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
  request += extraHeaders;
  request += "\r\n";
  return request;
}

std::string ReadResponseBody(Socket& socket, const HttpLimits& limits, MonotonicClock& clock) {
  return ReadResponse(socket, limits, clock, clock.Now() + limits.requestTimeout);
}

std::string HttpGet(SocketConnector& connector, const ServerAddress& server,
                    std::string_view target, const HttpLimits& limits, MonotonicClock& clock) {
  const TimePoint deadline = clock.Now() + limits.requestTimeout;
  const bool requestEndsFirst = limits.requestTimeout <= limits.connectTimeout;
  std::unique_ptr<Socket> socket = connector.Connect(
      server.host, server.port, requestEndsFirst ? limits.requestTimeout : limits.connectTimeout);
  if (!socket) {
    if (requestEndsFirst) ThrowRequestTimedOut();
    throw Error(kConnectTimedOutText);
  }
  // A request of a few hundred bytes fits any fresh socket's send buffer: no wait here.
  socket->SendAll(BuildGetRequest(target, server.hostHeader));
  return ReadResponse(*socket, limits, clock, deadline);
}

std::optional<std::string> FetchSmallBody(SocketConnector& connector, const ServerAddress& server,
                                          std::string_view target, const HttpLimits& limits,
                                          MonotonicClock& clock) {
  try {
    std::string body = HttpGet(connector, server, target, limits, clock);
    if (body.empty()) return std::nullopt;
    return body;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> ReadStreamedResponse(Socket& socket, const HttpLimits& limits,
                                                TransferPace& pace, BodySink& sink,
                                                MonotonicClock& clock) {
  ByteReader reader(socket, limits, clock, pace);
  int status = 0;
  const std::string statusLine = ReadFinalStatus(reader, limits, status);
  if (status != 200 && !IsRedirect(status)) {
    throw HttpProtocolError(WidenAscii(statusLine), status);
  }
  const std::vector<Header> headers = ReadHeaders(reader);
  if (status != 200) {
    const Header* location = FindHeader(headers, "Location");
    if (!location || location->value.empty()) {
      throw HttpProtocolError(WidenAscii(statusLine), status);
    }
    return location->value;
  }
  bool hasTransferEncoding = false;
  SinkBody body(sink);
  if (IsChunked(headers, hasTransferEncoding)) {
    sink.Begin(std::nullopt);
    ReadChunkedBody(reader, body);
    return std::nullopt;
  }
  uint64_t length = 0;
  // Only a length or the chunks tell a whole body from one cut short.
  if (hasTransferEncoding || !FindContentLength(headers, length)) {
    throw Error(kNoLengthNorChunksText);
  }
  if (length > limits.maxBodyBytes) ThrowBodyOverLimit();
  sink.Begin(length);
  if (!reader.ReadExact(length, body)) ThrowClosed();
  return std::nullopt;
}

std::optional<std::string> StreamGet(SocketConnector& connector, const ServerAddress& server,
                                     std::string_view target, std::string_view extraHeaders,
                                     const HttpLimits& limits, TransferPace& pace, BodySink& sink,
                                     MonotonicClock& clock) {
  std::unique_ptr<Socket> socket =
      connector.Connect(server.host, server.port, limits.connectTimeout);
  if (!socket) throw Error(kConnectTimedOutText);
  socket->SendAll(BuildGetRequest(target, server.hostHeader, extraHeaders));
  return ReadStreamedResponse(*socket, limits, pace, sink, clock);
}
