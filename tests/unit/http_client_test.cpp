// Tests of src/update/http_client.cpp.
#include "update/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "caught_error.h"
#include "fake_clock.h"
#include "loopback.h"
#include "memory_socket.h"
#include "posix_socket.h"
#include "update/aplicativo.h"
#include "base/errors.h"
#include "update/server_addresses.h"
#include "version_request.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Computed once at static initialization and shared by every live-server HttpGet call in this
// file.
const std::string kTarget = VersionTarget();

// The version query's limits with a shorter read limit, for tests that wait for it.
HttpLimits WithReadLimit(std::chrono::milliseconds readLimit,
                         HttpLimits limits = kVersionQueryLimits) {
  // limits is taken by value, so only this copy's readTimeout changes; kVersionQueryLimits and
  // every other field of the copy stay as they were.
  limits.readTimeout = readLimit;
  return limits;
}

// Goes through a real connector to the scripted server. The 3000ms read limit makes a client that
// waits for bytes a held-open server will not send fail within seconds.
std::string Get(ScriptedServer& server, std::chrono::milliseconds limit = 3000ms) {
  PosixConnector connector;
  return HttpGet(connector, ParseServerAddress(server.authority()), kTarget, WithReadLimit(limit));
}

// A failure case's outcome: its text, and a protocol error with that status or, for a
// status of -1, a plain Error.
void ExpectError(const Caught& caught, const std::string& message, int statusCode) {
  // The text is compared whole, so the message must match byte for byte, trailing full stop
  // included.
  EXPECT_EQ(caught.text(), message);
  // -1 is the tables' marker for a plain Error. Any other value must arrive as a protocol error
  // carrying that HTTP status as its code.
  if (statusCode == -1) {
    EXPECT_EQ(caught.kind, Caught::Kind::kError);
  } else {
    EXPECT_EQ(caught.kind, Caught::Kind::kProtocol);
    EXPECT_EQ(caught.code, statusCode);
  }
}

// The request over a real connection, and the connector's own failures, are in the shared
// connector cases (posix_socket_test.cpp); these are the client's framing, statuses and limits.

// The query as the program makes it for its supported application, from the release
// build's host setting, is the golden request: no port in the Host header.
TEST(HttpGet, HostHeaderOfTheProductionAddressHasNoPort) {
  const TAplicativo* vesk = FindSupportedApplication(L"VESK");
  // FindSupportedApplication can give nullptr; the ASSERT ends the test before *vesk is
  // dereferenced.
  ASSERT_NE(vesk, nullptr);
  const ServerAddresses addresses = UpdateServerAddresses("atualizacoes.corvexa.com.br", *vesk);
  // Compares the request bytes built from the production host setting with VersionRequest for the
  // same host. A port in the Host header, or any other change to the request, shows up here.
  EXPECT_EQ(BuildGetRequest(addresses.versionQuery, addresses.server.hostHeader),
            VersionRequest("atualizacoes.corvexa.com.br"));
}

// One reply for the scripted server and the body HttpGet must return for it.
struct BodyCase {
  const char* name;
  const char* reply;
  bool holdOpen;  // the server keeps the connection open: the body must end by its framing
  std::string body;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class HttpGetBody : public testing::TestWithParam<BodyCase> {};

// With holdOpen the server does not close. A client that does not stop at the framing's end then
// waits out Get's 3000ms read limit and fails. connections() of 1 shows a single request was made.
TEST_P(HttpGetBody, ReturnsTheFinalBody) {
  ScriptedServer server;
  server.Serve(GetParam().reply, GetParam().holdOpen);
  EXPECT_EQ(Get(server), GetParam().body);
  EXPECT_EQ(server.connections(), 1);
}

// The lambda names each instance after its case, e.g.
// Framing/HttpGetBody.ReturnsTheFinalBody/Chunked. In Chunked, sizes 2, 1 and 2 give "2." + "2" +
// ".0" = "2.2.0", with the extensions after ';' skipped. ChunkedWinsOverContentLength ignores the
// Content-Length of 3 and returns all 5 bytes. NoContentHasNoBody reads nothing despite
// Content-Length: 5, so the held-open connection cannot stall it.
INSTANTIATE_TEST_SUITE_P(
    Framing, HttpGetBody,
    testing::Values(
        BodyCase{
            "ContentLength",
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 7\r\n\r\n"
            "\"2.2.0\"",
            true, "\"2.2.0\""},
        BodyCase{"ContentLengthZero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, ""},
        BodyCase{"ReadToClose", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n2.2.0\r\n", false,
                 "2.2.0\r\n"},
        BodyCase{"Chunked",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "2;name=value\r\n2.\r\n1 ; a=b;c\r\n2\r\n2\r\n.0\r\n0\r\n\r\n",
                 true, "2.2.0"},
        BodyCase{"ChunkedWithTrailers",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\n2.2.0\r\n0;last\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n",
                 true, "2.2.0"},
        BodyCase{"ChunkedWinsOverContentLength",
                 "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\n2.2.0\r\n0\r\n\r\n",
                 true, "2.2.0"},
        BodyCase{"ContinueThenOk",
                 "HTTP/1.1 100 Continue\r\nX-Note: interim\r\n\r\n"
                 "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n2.2.0",
                 true, "2.2.0"},
        BodyCase{"TwoContinues",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                 "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n2.2.0",
                 true, "2.2.0"},
        BodyCase{"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true,
                 ""},
        BodyCase{"OtherSuccessStatus",
                 "HTTP/1.1 203 Non-Authoritative\r\nContent-Length: 3\r\n\r\n1.0", true, "1.0"}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// One reply for the scripted server and the error HttpGet must throw for it.
struct FailureCase {
  const char* name;
  const char* reply;
  bool holdOpen;  // the error must come without reading any further
  const char* message;
  int statusCode;  // HttpProtocolError's code; -1 for a plain Error
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HttpGetFailure : public testing::TestWithParam<FailureCase> {};

// CatchError turns the throw from Get into a Caught value. The single connection shows that
// statuses such as the 301 with a Location header are not followed.
TEST_P(HttpGetFailure, Throws) {
  const FailureCase& c = GetParam();
  ScriptedServer server;
  server.Serve(c.reply, c.holdOpen);
  ExpectError(CatchError([&] { Get(server); }), c.message, c.statusCode);
  EXPECT_EQ(server.connections(), 1) << "a second request was made";
}

// Redirects, 304, client and server errors, 101, and 102 after a 100 all end in a protocol error.
// Its text is the status line without its line break. A reply that is not HTTP at all is quoted in
// a plain Error.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpGetFailure,
    testing::Values(
        FailureCase{"MovedPermanently",
                    "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:%PORT%/novo\r\n"
                    "Content-Length: 0\r\n\r\n",
                    true, "HTTP/1.1 301 Moved Permanently", 301},
        FailureCase{"Found", "HTTP/1.1 302 Found\r\nLocation: /novo\r\n\r\n", true,
                    "HTTP/1.1 302 Found", 302},
        FailureCase{"NotModified", "HTTP/1.1 304 Not Modified\r\n\r\n", true,
                    "HTTP/1.1 304 Not Modified", 304},
        FailureCase{
            "NotFoundWithBody",
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 26\r\n\r\n"
            "<html>Not here: 2.2</html>",
            true, "HTTP/1.1 404 Not Found", 404},
        FailureCase{"ProxyAuth", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true,
                    "HTTP/1.1 407 Proxy Authentication Required", 407},
        FailureCase{"ServerError",
                    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops", false,
                    "HTTP/1.1 500 Internal Server Error", 500},
        FailureCase{"SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", true,
                    "HTTP/1.1 101 Switching Protocols", 101},
        FailureCase{"ProcessingAfterContinue",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n", true,
                    "HTTP/1.1 102 Processing", 102},
        FailureCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n", true,
                    "Invalid response from the server: \"SSH-2.0-OpenSSH_9.2\".", -1}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The server closes (holdOpen false) at each stage of a response, from before the status line to
// inside the trailers. Every cut must give the same plain Error rather than a short body,
// including one full chunk with no zero-size chunk after it.
INSTANTIATE_TEST_SUITE_P(
    EarlyClose, HttpGetFailure,
    testing::Values(
        FailureCase{"BeforeStatusLine", "", false, "Connection Closed Gracefully.", -1},
        FailureCase{"InsideStatusLine", "HTTP/1.1 200 O", false, "Connection Closed Gracefully.",
                    -1},
        FailureCase{"InsideHeaders", "HTTP/1.1 200 OK\r\nContent-Len", false,
                    "Connection Closed Gracefully.", -1},
        FailureCase{"ShortOfContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n2.2.0",
                    false, "Connection Closed Gracefully.", -1},
        FailureCase{"InsideChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n2.2",
                    false, "Connection Closed Gracefully.", -1},
        FailureCase{"BeforeLastChunk",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n2.2.0\r\n", false,
                    "Connection Closed Gracefully.", -1},
        FailureCase{
            "InsideTrailers",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n2.2.0\r\n0\r\nX-A: 1\r\n",
            false, "Connection Closed Gracefully.", -1}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Since 131 is odd, bytes 0 to 255 take every byte value, NUL included. The i / 7919 term shifts
// the pattern later on, so the body is not one repeated byte.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  return bytes;
}

TEST(HttpGet, LargeBodiesArriveWhole) {
  // 6291473 bytes; with 1000003-byte chunks that is six full chunks (6000018 bytes) and a seventh
  // of 291455.
  const std::string body = Pattern(6 * 1024 * 1024 + 17);
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 1000003) {
    std::string_view piece = std::string_view(body).substr(at, 1000003);
    char size[32];
    // "%zx" writes the size in lower-case hex followed by the size line's CRLF, e.g. 1000003
    // becomes "f4243\r\n".
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size;
    chunked += piece;
    chunked += "\r\n";
  }
  // The zero-size chunk and the empty trailer section end the chunked body.
  chunked += "0\r\n\r\n";
  const struct {
    const char* name;
    std::string reply;
    bool holdOpen;
  } cases[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, true},
      {"close", "HTTP/1.1 200 OK\r\n\r\n" + body, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Serve(c.reply, c.holdOpen);
    PosixConnector connector;
    std::string got = HttpGet(connector, ParseServerAddress(server.authority()), kTarget,
                              kVersionQueryLimits.WithMaxBody(SIZE_MAX));
    // Sizes are compared first so a failure prints both lengths. The content check is a plain bool
    // so gtest does not print megabytes of bytes.
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
  }
}

// Piece sizes handed to MemorySocket. Each parsing case runs once per value and must give the same
// outcome: single bytes, splits such as inside a CRLF, an odd size, and 1 MiB.
const size_t kPieces[] = {1, 2, 7, 1 << 20};

struct ParseCase {
  const char* name;
  std::string response;
  std::string body;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ResponseParsing : public testing::TestWithParam<ParseCase> {};

// A fresh MemorySocket per piece size, so no read position carries over between runs.
TEST_P(ResponseParsing, BodyDoesNotDependOnHowBytesArrive) {
  for (size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    MemorySocket socket(GetParam().response, piece);
    EXPECT_EQ(ReadResponseBody(socket, kVersionQueryLimits), GetParam().body);
  }
}

// BareLineFeeds stops at Content-Length 5 and drops "trailing". "A" and "a" are both size 10.
// "identity, chunked" is read as chunked because chunked comes last, while gzip alone reads to the
// close, ignores Content-Length: 1 and gives "abc". Equal lengths "3" and "3, 3" are accepted.
// Headers of a 100 response do not carry over to the 200, whose length of 2 gives "ab". The 22 in
// NulBytesInBody counts the NUL, which the literal alone would end at.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ResponseParsing,
    testing::Values(
        ParseCase{"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 5\n\n2.2.0trailing", "2.2.0"},
        ParseCase{"HeaderNamesAnyCase", "HTTP/1.1 200 OK\r\ncontent-LENGTH:5\r\n\r\n2.2.0!",
                  "2.2.0"},
        ParseCase{"ChunkedAnyCase",
                  "HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked "
                  "\r\n\r\nA\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
                  "0123456789abcdefghij"},
        ParseCase{
            "ChunkedLastOfSeveralCodings",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            "abc"},
        ParseCase{"OtherTransferEncodingReadsToClose",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nabc",
                  "abc"},
        ParseCase{"ChunkSizeWithLeadingZeros",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0003\r\nabc\r\n000\r\n\r\n",
                  "abc"},
        ParseCase{"ChunkDataHoldsLineBreaks",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n",
                  "\r\n\r\n"},
        ParseCase{"RepeatedEqualLengths",
                  "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n\r\nabcd",
                  "abc"},
        ParseCase{"ContinueWithHeadersThenChunked",
                  "HTTP/1.1 100 Continue\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc",
                  "ab"},
        ParseCase{"StatusWithoutReason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nab", "a"},
        ParseCase{"NulBytesInBody", std::string("HTTP/1.1 200 OK\r\n\r\na\0b", 22),
                  std::string("a\0b", 3)}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct MalformedCase {
  const char* name;
  std::string response;
  std::string message;
  int statusCode;  // -1: a plain Error
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedResponse : public testing::TestWithParam<MalformedCase> {};

// Each piece size must give the same error, so checks of a status or size line cannot depend on
// where a read happened to stop.
TEST_P(MalformedResponse, Throws) {
  const MalformedCase& c = GetParam();
  for (size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    MemorySocket socket(c.response, piece);
    ExpectError(CatchError([&] { ReadResponseBody(socket, kVersionQueryLimits); }), c.message,
                c.statusCode);
  }
}

// A status line needs upper-case "HTTP/", a version and exactly three digits. Quotes escape
// control and high bytes as \xHH in upper-case hex (the tab too), backslash-escape quotes and
// backslashes, and cut 81 'g's to 80 plus "...". Content-Length 18446744073709551616 and chunk
// size 10000000000000000 are both 2^64, one past the 64-bit range. With lengths 3 and 4 the quote
// names the second value. A size of 2 with data "abc" leaves 'c' where the line break must be.
INSTANTIATE_TEST_SUITE_P(
    Bytes, MalformedResponse,
    testing::Values(
        MalformedCase{"LetterInStatusCode", "HTTP/1.1 2OO OK\r\n\r\n",
                      "Invalid response from the server: \"HTTP/1.1 2OO OK\".", -1},
        MalformedCase{"FourDigitStatus", "HTTP/1.1 2000 OK\r\n\r\n",
                      "Invalid response from the server: \"HTTP/1.1 2000 OK\".", -1},
        MalformedCase{"NoStatusCode", "HTTP/1.1\r\n\r\n",
                      "Invalid response from the server: \"HTTP/1.1\".", -1},
        MalformedCase{"NoVersionNumber", "HTTP/ 200 OK\r\n\r\n",
                      "Invalid response from the server: \"HTTP/ 200 OK\".", -1},
        MalformedCase{"LowerCaseProtocol", "http/1.1 200 OK\r\n\r\n",
                      "Invalid response from the server: \"http/1.1 200 OK\".", -1},
        // Whatever the first line holds, the box shows a readable, bounded quote of it.
        MalformedCase{"EmptyFirstLine", "\r\nHTTP/1.1 200 OK\r\n\r\n",
                      "Invalid response from the server: \"\".", -1},
        MalformedCase{"BinaryFirstLine", std::string("\x16\x03\x01\0\xff\x7f\tz\n", 9),
                      "Invalid response from the server: \"\\x16\\x03\\x01\\x00\\xFF\\x7F\\x09z\".",
                      -1},
        MalformedCase{"QuotesAndBackslashes", "say \"hi\" \\ bye\r\n",
                      "Invalid response from the server: \"say \\\"hi\\\" \\\\ bye\".", -1},
        MalformedCase{"LongGarbageIsCut", std::string(81, 'g') + "\r\n",
                      "Invalid response from the server: \"" + std::string(80, 'g') + "...\".", -1},
        MalformedCase{"GarbageAfterContinue", "HTTP/1.1 100 Continue\r\n\r\ngarbage\r\n",
                      "Invalid response from the server: \"garbage\".", -1},
        MalformedCase{"ErrorStatusWithBareLineFeed", "HTTP/1.1 403 Forbidden\n\n",
                      "HTTP/1.1 403 Forbidden", 403},
        MalformedCase{"ContentLengthNotANumber",
                      "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nabc",
                      "Invalid Content-Length in the response: \"abc\".", -1},
        MalformedCase{"ContentLengthBinary",
                      "HTTP/1.1 200 OK\r\nContent-Length: 1\x01\xe9\r\n\r\nabc",
                      "Invalid Content-Length in the response: \"1\\x01\\xE9\".", -1},
        MalformedCase{"ContentLengthNegative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc",
                      "Invalid Content-Length in the response: \"-1\".", -1},
        MalformedCase{"ContentLengthEmpty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc",
                      "Invalid Content-Length in the response: \"\".", -1},
        MalformedCase{"ContentLengthOverflows",
                      "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc",
                      "Invalid Content-Length in the response: \"18446744073709551616\".", -1},
        MalformedCase{"ContentLengthsDisagree",
                      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                      "Invalid Content-Length in the response: \"4\".", -1},
        MalformedCase{"ChunkSizeNotHex",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
                      "Invalid chunk size line in the response: \"zz\".", -1},
        MalformedCase{"ChunkSizeEmpty",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabc\r\n0\r\n\r\n",
                      "Invalid chunk size line in the response: \"\".", -1},
        MalformedCase{"ChunkSizeTrailingJunk",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n0\r\n\r\n",
                      "Invalid chunk size line in the response: \"3x\".", -1},
        MalformedCase{
            "ChunkSizeOverflows",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc\r\n",
            "Invalid chunk size line in the response: \"10000000000000000\".", -1},
        MalformedCase{
            "ChunkLongerThanItsSize",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
            "Invalid chunked body in the response: chunk data is not followed by a line break.",
            -1}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The detached signature's fetch: a small body or nothing, and never a long wait.
TEST(FetchSmallBody, TakesOnlyASmallSuccessfulBody) {
  // The body every accepted case must return: 1024 bytes, the same as the maximum body passed to
  // FetchSmallBody.
  const std::string limit(1024, 's');
  const struct {
    const char* name;
    std::string reply;
    bool holdOpen;
    bool accepted;  // then the result is the last 1024 bytes of the reply
  } cases[] = {
      {"at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + limit, false, true},
      {"to the close", "HTTP/1.1 200 OK\r\n\r\n" + limit, false, true},
      {"one byte over", "HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n" + limit + "s", false,
       false},
      // Refused on the announcement alone: the server never sends the rest.
      {"huge announced", "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\nss", true, false},
      {"chunks over",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + limit + "\r\n1\r\ns\r\n",
       true, false},
      {"to the close over", "HTTP/1.1 200 OK\r\n\r\n" + limit + limit, true, false},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false},
      {"error page", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false, false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 70\r\n\r\n0D", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Serve(c.reply, c.holdOpen);
    PosixConnector connector;
    // Timing each fetch lets the 2s check catch a case that waits out the 3000ms read limit
    // instead of refusing at once, as "huge announced" and "chunks over" could on their held-open
    // connections.
    const auto start = Clock::now();
    const std::optional<std::string> got =
        FetchSmallBody(connector, ParseServerAddress(server.authority()), "/atualizacoes/x.sig",
                       WithReadLimit(3000ms, kSmallFetchLimits).WithMaxBody(1024));
    EXPECT_LT(Clock::now() - start, 2s);
    // ASSERT ends the test when acceptance differs, before *got is read. The 404 page, the empty
    // body and the cut-short body must give nullopt, not a throw.
    ASSERT_EQ(got.has_value(), c.accepted);
    if (got) {
      EXPECT_EQ(*got, limit);
    }
  }
}

TEST(FetchSmallBody, GivesUpOnASilentServerAtTheReadLimit) {
  ScriptedServer server;
  // An empty reply held open: the server accepts the connection and says nothing.
  server.Serve("", true);
  PosixConnector connector;
  const auto start = Clock::now();
  // Silence must end in nullopt at the 200ms read limit, not in an exception.
  EXPECT_FALSE(FetchSmallBody(connector, ParseServerAddress(server.authority()), "/x.sig",
                              WithReadLimit(200ms, kSmallFetchLimits).WithMaxBody(1024))
                   .has_value());
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(FetchSmallBody, NoServerGivesNothing) {
  // 0 is taken to mean no unused port was found. With nothing listening, the connect fails and
  // FetchSmallBody has to turn that failure into nullopt.
  const uint16_t port = UnusedLoopbackPort();
  ASSERT_NE(port, 0);
  PosixConnector connector;
  EXPECT_FALSE(FetchSmallBody(connector, ParseServerAddress("127.0.0.1:" + std::to_string(port)),
                              "/x.sig", kSmallFetchLimits.WithMaxBody(1024))
                   .has_value());
}

}  // namespace

namespace {

// A peer that sends `prefix`, then `unit` over and over without end, as fast as it is read
// or, with `everyByte`, one byte per that much fake time. An empty unit means silence after
// the prefix. Counts what it handed out. A reader that misses a limit meets a close after
// 16 MiB or 100000 reads, and fails its test rather than hanging it.
class EndlessSocket final : public Socket {
 public:
  // everyByte of 0ms means bytes come as fast as they are read.
  EndlessSocket(std::string prefix, std::string unit, FakeClock& clock,
                std::chrono::milliseconds everyByte = 0ms)
      : prefix_(std::move(prefix)), unit_(std::move(unit)), clock_(clock), everyByte_(everyByte) {}

  // What the client sends is dropped; only the reading side is modelled.
  void SendAll(std::string_view) override {}
  std::optional<size_t> Receive(char* buffer, size_t capacity,
                                std::chrono::milliseconds wait) override {
    // Returning 0, a close, once over 16 MiB have gone out or after 100000 reads, ends a reader
    // that ignores its limits with an error instead of a loop.
    if (handedOut_ > 16 * 1024 * 1024 || ++reads_ > 100000) return 0;
    // Silent only once the whole prefix is out and there is no unit to repeat.
    const bool silent = handedOut_ >= prefix_.size() && unit_.empty();
    // When the next byte is not due within the caller's wait, the whole wait passes on the fake
    // clock and the read times out with nullopt. A byte due exactly at the wait still arrives,
    // since the test is strict.
    if (silent || everyByte_ > wait) {
      clock_.Advance(wait);
      return std::nullopt;
    }
    // Trickle mode: each read costs everyByte of fake time and hands out one byte, prefix bytes
    // included.
    if (everyByte_ > 0ms) {
      clock_.Advance(everyByte_);
      capacity = 1;
    }
    // Without a unit only the rest of the prefix is given out, which also keeps the modulo below
    // from using an empty unit's size of zero.
    if (unit_.empty()) capacity = std::min<uint64_t>(capacity, prefix_.size() - handedOut_);
    for (size_t i = 0; i < capacity; ++i, ++handedOut_) {
      // With prefix "ab" and unit "xy", handedOut 3 gives unit_[(3 - 2) % 2], the 'y'.
      buffer[i] = handedOut_ < prefix_.size() ? prefix_[handedOut_]
                                              : unit_[(handedOut_ - prefix_.size()) % unit_.size()];
    }
    return capacity;
  }
  uint64_t handedOut() const { return handedOut_; }

 private:
  std::string prefix_;
  std::string unit_;
  FakeClock& clock_;
  std::chrono::milliseconds everyByte_;
  uint64_t handedOut_ = 0;
  int reads_ = 0;
};

// Status line and headers of a chunked 200 through the blank line; chunk data follows directly.
const char kChunked[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr uint64_t kKiB = 1024;

// The caller supplies any further headers and the blank line; Ok() alone is just the status line.
std::string Ok(const std::string& headers = "") { return "HTTP/1.1 200 OK\r\n" + headers; }

// Every endless answer ends with its own error, having cost no more than the limit it hit
// and one read of look-ahead.
TEST(HttpLimits, EndlessAnswersEndAtTheirLimit) {
  // maxBodyBytes in whole KiB (rounded down), the unit of mostKiB.
  const uint64_t body = kVersionQueryLimits.maxBodyBytes / kKiB;
  const struct {
    const char* name;
    std::string prefix;
    std::string unit;
    const char* message;
    uint64_t mostKiB;  // handed out at the most
  } cases[] = {
      {"status line", "HTTP/1.1 200 ", "a", "Response line too long.", 72},
      {"header line", Ok("X-Long: "), "a", "Response line too long.", 72},
      {"header lines", Ok(), "X-A: b\r\n", "Response header too large.", 64 + 64},
      {"100 responses", "", "HTTP/1.1 100 Continue\r\n\r\n", "Too many interim responses.", 64},
      {"headers of a 100 response", "HTTP/1.1 100 Continue\r\n", "X-A: b\r\n",
       "Response header too large.", 64 + 64},
      {"chunk trailers", std::string(kChunked) + "0\r\n", "X-T: 1\r\n",
       "Response header too large.", 64 + 64},
      {"chunk-size line", kChunked, "0", "Response line too long.", 72},
      {"chunk extension", std::string(kChunked) + "1;", "a", "Response line too long.", 72},
      {"body to the close", Ok("\r\n"), "x", "Response body too large.", body + 64},
      {"chunked body", kChunked, "1000\r\n" + std::string(4096, 'x') + "\r\n",
       "Response body too large.", body + 64 + 8},
      {"tiny chunks", kChunked, "1\r\nx\r\n", "Response body too large.", 64 + 64},
      {"huge Content-Length", Ok("Content-Length: 1099511627776\r\n\r\n"), "x",
       "Response body too large.", 64},
  };
  // Each case gets a new clock and socket. handedOut shows how far past its limit the reader got:
  // "huge Content-Length" announces 2^40 bytes and is refused from the header alone. "tiny chunks"
  // wraps each data byte in five framing bytes, so it ends with the body message at 128 KiB at
  // most.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    EndlessSocket socket(c.prefix, c.unit, clock);
    EXPECT_EQ(ErrorText([&] { ReadResponseBody(socket, kVersionQueryLimits, clock); }), c.message);
    EXPECT_LE(socket.handedOut(), c.mostKiB * kKiB);
  }
}

// The wait for one piece of data and the whole request are limits of their own.
TEST(HttpLimits, TimeLimits) {
  const struct {
    const char* name;
    HttpLimits limits;
    std::chrono::milliseconds everyByte;  // 0: silent after the status line
    const char* message;
    std::chrono::milliseconds endsAt;
  } cases[] = {
      {"silent version server", kVersionQueryLimits, 0ms, "Read timed out.", 30s},
      {"version answer trickling", kVersionQueryLimits, 25s, "Request timed out.", 60s},
      {"small fetch trickling", kSmallFetchLimits, 25s, "Request timed out.", 30s},
      {"a byte just within the read limit", kVersionQueryLimits, 30s, "Request timed out.", 60s},
  };
  // Silence after the status line stops at the read limit at 30s. Trickles of 25s per byte keep
  // each read inside its wait, so only the request limit stops them. For the version query, bytes
  // arrive at 25s and 50s, and the clock ends at exactly 60s, not 75s, so the last wait was cut to
  // the 10s left. At 30s per byte the byte still counts as in time, and two bytes reach the 60s
  // limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // The trickle sends endless header lines, so no framing can end the response before a time
    // limit does.
    EndlessSocket socket(Ok(), c.everyByte > 0ms ? "X-A: b\r\n" : "", clock, c.everyByte);
    EXPECT_EQ(ErrorText([&] { ReadResponseBody(socket, c.limits, clock); }), c.message);
    EXPECT_EQ(clock.Elapsed(), c.endsAt);
  }
}

// A connector whose attempt takes a set time, then hands over a socket, or none when that
// time is over the wait it was given.
class SlowConnector final : public SocketConnector {
 public:
  // takes is how long the connect lasts on the fake clock; everyByte goes to the socket it
  // returns.
  SlowConnector(FakeClock& clock, std::chrono::milliseconds takes,
                std::chrono::milliseconds everyByte)
      : clock_(clock), takes_(takes), everyByte_(everyByte) {}
  std::unique_ptr<Socket> Connect(const std::string&, uint16_t,
                                  std::chrono::milliseconds wait) override {
    // Recorded so the test can check which connect wait the client chose.
    askedToWait = wait;
    // An attempt that outlasts its wait uses the whole wait and yields no socket.
    if (takes_ > wait) {
      clock_.Advance(wait);
      return nullptr;
    }
    clock_.Advance(takes_);
    // The connected socket trickles header lines, so after a connect only a time limit ends the
    // request.
    return std::make_unique<EndlessSocket>(Ok(), "X-A: b\r\n", clock_, everyByte_);
  }
  std::chrono::milliseconds askedToWait{};

 private:
  FakeClock& clock_;
  std::chrono::milliseconds takes_;
  std::chrono::milliseconds everyByte_;
};

TEST(HttpLimits, TheRequestLimitCountsFromTheConnect) {
  const struct {
    const char* name;
    HttpLimits limits;
    std::chrono::milliseconds connectTakes;
    const char* message;
    std::chrono::milliseconds endsAt;
    std::chrono::milliseconds connectWait;
  } cases[] = {
      {"unanswered connect", kVersionQueryLimits, 300s, "Connect timed out.", 30s, 30s},
      {"slow connect, then a trickle", kVersionQueryLimits, 29s, "Request timed out.", 60s, 30s},
      {"request limit under the connect limit",
       [] {
         // The lambda builds the altered limits inside the aggregate initializer, changing only
         // requestTimeout.
         HttpLimits limits = kVersionQueryLimits;
         limits.requestTimeout = 10s;
         return limits;
       }(),
       300s, "Request timed out.", 10s, 10s},
  };
  // 29s of connecting plus the trickle still ends at 60s, so the request limit runs from the start
  // of the connect. With a 10s request limit the connect is asked to wait 10s, not 30s, and the
  // failure reads as a request timeout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    SlowConnector connector(clock, c.connectTakes, 25s);
    // "h" is a bare host with no port; SlowConnector ignores host and port.
    EXPECT_EQ(ErrorText([&] { HttpGet(connector, ParseServerAddress("h"), "/", c.limits, clock); }),
              c.message);
    EXPECT_EQ(clock.Elapsed(), c.endsAt);
    EXPECT_EQ(connector.askedToWait, c.connectWait);
  }
}

}  // namespace

namespace {

// A response whose header section (status line to the empty line) is exactly `total` bytes,
// padded with header lines of at most the line limit, followed by the body "a".
std::string HeaderSectionOf(size_t total) {
  // head is 17 + 19 = 36 bytes. left excludes it and the 2-byte blank line that ends the section.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n";
  std::string out = head;
  size_t left = total - head.size() - 2;
  while (left > 0) {
    // Each line: "X: " + pad + "\r\n", at least 6 bytes, at most the line limit + 2.
    size_t line = std::min<size_t>(left, kVersionQueryLimits.maxLineBytes + 2);
    // A remainder of 1 to 5 bytes is too short for its own line (the shortest, "X: p\r\n", is 6),
    // so this line gives up 6 bytes. With limit L and left = L + 5, the lines become L - 4 and 9
    // bytes.
    if (left - line != 0 && left - line < 6) line -= 6;
    // line - 5 because "X: " and "\r\n" take five of the line's bytes.
    out += "X: " + std::string(line - 5, 'p') + "\r\n";
    left -= line;
  }
  return out + "\r\n" + "a";
}

// count 100 Continue responses before a final 200 with body "a"; eight pass the interim limit and
// nine do not.
std::string Continues(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "HTTP/1.1 100 Continue\r\n\r\n";
  return out + "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
}

// 13000 one-byte chunks whose framing (size lines, line breaks after data, the last size
// line) comes to exactly `total` bytes, by the leading zeros of the first size line.
std::string ChunkFramingOf(size_t total) {
  const size_t chunks = 13000;
  // Each later chunk spends 5 framing bytes ("1\r\n" plus the "\r\n" after its data), and the last
  // size line "0\r\n" spends 3. The first chunk spends its zeros plus 5, so total - rest - 5 zeros
  // make the framing exactly total. The blank line ending the trailers is not counted.
  const size_t rest = 5 * (chunks - 1) + 3;
  std::string out = kChunked + std::string(total - rest - 5, '0') + "1\r\nx\r\n";
  for (size_t i = 1; i < chunks; ++i) out += "1\r\nx\r\n";
  return out + "0\r\n\r\n";
}

// Each size limit lets its exact value through and refuses one byte (or response) more,
// however the bytes arrive.
TEST(HttpLimits, ExactBoundaries) {
  const size_t line = kVersionQueryLimits.maxLineBytes;
  const size_t header = kVersionQueryLimits.maxHeaderBytes;
  const size_t body = kVersionQueryLimits.maxBodyBytes;
  const std::string big(body, 'b');
  // "X: " plus line - 3 letters is a line of exactly the limit without its line break, for CRLF
  // and bare LF alike. "HTTP/1.1 200 " is 13 bytes, so line - 12 more is one over. line - 1 zeros
  // then "1" make a chunk-size line at the limit.
  const struct {
    const char* name;
    std::string response;
    std::string body;     // when it succeeds
    const char* message;  // when it fails
  } cases[] = {
      {"header line at the limit", Ok("X: " + std::string(line - 3, 'a') + "\r\n\r\n") + "z", "z",
       nullptr},
      {"header line at the limit, bare LF", Ok("X: " + std::string(line - 3, 'a') + "\n\n") + "z",
       "z", nullptr},
      {"header line one over", Ok("X: " + std::string(line - 2, 'a') + "\r\n\r\n") + "z", "",
       "Response line too long."},
      {"header line one over, bare LF", Ok("X: " + std::string(line - 2, 'a') + "\n\n") + "z", "",
       "Response line too long."},
      {"status line one over", "HTTP/1.1 200 " + std::string(line - 12, 'O') + "\r\n\r\n", "",
       "Response line too long."},
      {"header section at the limit", HeaderSectionOf(header), "a", nullptr},
      {"header section one over", HeaderSectionOf(header + 1), "", "Response header too large."},
      {"interim responses at the limit", Continues(8), "a", nullptr},
      {"interim responses one over", Continues(9), "", "Too many interim responses."},
      {"chunk-size line at the limit",
       kChunked + std::string(line - 1, '0') + "1\r\nc\r\n0\r\n\r\n", "c", nullptr},
      {"chunk-size line one over", kChunked + std::string(line, '0') + "1\r\nc\r\n0\r\n\r\n", "",
       "Response line too long."},
      {"chunk framing at the limit", ChunkFramingOf(kVersionQueryLimits.maxChunkFramingBytes),
       std::string(13000, 'x'), nullptr},
      {"chunk framing one over", ChunkFramingOf(kVersionQueryLimits.maxChunkFramingBytes + 1), "",
       "Response body too large."},
      {"body at the limit", Ok("Content-Length: " + std::to_string(body) + "\r\n\r\n") + big, big,
       nullptr},
      {"body one over", Ok("Content-Length: " + std::to_string(body + 1) + "\r\n\r\n") + big + "b",
       "", "Response body too large."},
      {"body to the close at the limit", Ok("\r\n") + big, big, nullptr},
      {"body to the close one over", Ok("\r\n") + big + "b", "", "Response body too large."},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      MemorySocket socket(c.response, piece);
      std::string got;
      const Caught caught =
          CatchError([&] { got = ReadResponseBody(socket, kVersionQueryLimits); });
      // A null message marks a case that must succeed.
      if (c.message != nullptr) {
        EXPECT_EQ(caught.text(), c.message);
      } else {
        // Caught tests false when nothing was thrown; its text explains an unexpected error.
        EXPECT_FALSE(caught) << caught.text();
        // A plain bool so a body as large as the body limit is not printed; its length is printed
        // instead.
        EXPECT_TRUE(got == c.body) << got.size() << " bytes";
      }
    }
  }
}

// A socket whose every receive fails with one Windows Sockets number.
class FailingSocket final : public Socket {
 public:
  explicit FailingSocket(int error) : error_(error) {}
  void SendAll(std::string_view) override {}
  std::optional<size_t> Receive(char*, size_t, std::chrono::milliseconds) override {
    // Every Receive throws, so the first read of the response fails with the stored number.
    throw SocketError(error_);
  }

 private:
  int error_;
};

// The network's own failures, its timeout included, reach the box with their number and
// text; only the client's own limits read "... timed out." alone.
TEST(HttpLimits, SocketFailuresKeepTheirNumberAndText) {
  const struct {
    int error;
    const char* message;
  } cases[] = {
      {10060, "Socket Error # 10060\r\nConnection timed out."},
      {10054, "Socket Error # 10054\r\nConnection reset by peer."},
      {10061, "Socket Error # 10061\r\nConnection refused."},
      {10065, "Socket Error # 10065\r\nNo route to host."},
      {10051, "Socket Error # 10051\r\nNetwork is unreachable."},
      {11001, "Socket Error # 11001\r\nHost not found."},
      {11002, "Socket Error # 11002\r\nNon-authoritative response (try again or check DNS setup)."},
      {11003, "Socket Error # 11003\r\nNon-recoverable errors: FORMERR, REFUSED, NOTIMP."},
      {11004, "Socket Error # 11004\r\nValid name, no data record (check DNS setup)."},
      {12345, "Socket Error # 12345\r\nUnknown error."},
  };
  // The error must pass through as a socket error with its number intact. 12345 has no known text
  // and reads "Unknown error.", and 10060 keeps "Connection timed out." with its number, unlike
  // the client's own "Read timed out."
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FailingSocket socket(c.error);
    const Caught caught = CatchError([&] { ReadResponseBody(socket, kVersionQueryLimits); });
    EXPECT_EQ(caught.kind, Caught::Kind::kSocket);
    EXPECT_EQ(caught.code, c.error);
    EXPECT_EQ(caught.text(), c.message);
  }
}

}  // namespace
