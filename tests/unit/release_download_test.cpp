// Tests of src/update/release_download.cpp.
#include "update/release_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "caught_error.h"
#include "fake_clock.h"
#include "memory_socket.h"
#include "scripted_servers.h"
#include "update/server_addresses.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FileSink final : public ReleaseSink {
 public:
  bool Write(const char* bytes, size_t size) override {
    // A write is refused whole once it would carry the total past failAfter, so nothing of it is
    // kept. For example, with failAfter 2500 and 2048 bytes taken, a 1024-byte write makes 3072,
    // which is more than 2500, so it returns false and written stays at 2048.
    if (failAfter >= 0 && static_cast<long>(written.size() + size) > failAfter) return false;
    written.append(bytes, size);
    return true;
  }
  std::string written;
  // Negative means the sink never refuses.
  long failAfter = -1;
};

// Stands in for SHA-256: the digest of a string, so what was hashed can be compared.
class FakeHash final : public StreamHash {
 public:
  // Keeps every byte handed over, so a test can compare what was hashed with what the sink took.
  bool Add(const char* bytes, size_t size) override {
    hashed.append(bytes, size);
    return true;
  }
  // The digest is set before the result is returned, so FailsWhenTheHashCannotFinish can see that
  // the download itself drops it.
  bool Finish(Sha256Digest& digest) override {
    digest = Of(hashed);
    return finishes;
  }
  // Each byte plus its index is XORed into slot i % 32, then the length is folded into slot 0. For
  // "ab", slot 0 gets 'a'+0, slot 1 gets 'b'+1, then slot 0 is XORed with 2. Tests can therefore
  // compute the expected digest from the body alone.
  static Sha256Digest Of(const std::string& bytes) {
    Sha256Digest digest{};
    for (size_t i = 0; i < bytes.size(); ++i) digest[i % 32] ^= static_cast<uint8_t>(bytes[i] + i);
    digest[0] ^= static_cast<uint8_t>(bytes.size());
    return digest;
  }
  std::string hashed;
  bool finishes = true;  // false: Finish fails (a digest written all the same)
};

class Reports final : public ReleaseProgress {
 public:
  // Returns false on the stopAt-th call. With stopAt 2, the first call leaves one entry (1 < 2, go
  // on) and the second leaves two (stop).
  bool Report(uint64_t position, uint64_t maximum) override {
    seen.emplace_back(position, maximum);
    return stopAt == 0 || seen.size() < stopAt;
  }
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  size_t stopAt = 0;  // the report that answers stop; 0: none
};

// The default expected size in Transfer::Go, so most tests announce exactly 5000.
const std::string kRelease(5000, 'r');
// Scripts below key their answers as "updates.example:80", which is this host and port.
const ServerAddress kServer{"updates.example", 80, "updates.example"};
const std::string kTarget = "/atualizacoes/corvexa_vesk.exe";

// Splits the body into chunks of 1500 bytes with hex size lines, then the closing zero chunk. 5000
// bytes give 5dc, 5dc, 5dc and 1f4 (3 × 1500 + 500).
std::string Chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 1500) {
    const std::string piece = body.substr(at, 1500);
    // A piece is at most 1500 bytes, so its hex size needs three digits, well inside the buffer.
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

constexpr const char* kNoError = "(no error)";
// The message of the client's error the download carries, or kNoError.
std::string ErrorOf(const ReleaseDownload& download) {
  // The lambda rethrows only when an error is stored, so the client's exception reaches ErrorText
  // as a thrown error. With none, the lambda simply returns.
  return ErrorText([&] {
    if (download.error) std::rethrow_exception(download.error);
  });
}

// Bundles one download's fakes. clock is declared before servers because members are built in
// declaration order and servers is built from clock. Sharing one clock makes scripted waits show
// up in clock.Elapsed().
struct Transfer {
  // Only the update server itself, with no extra redirect hosts. The redirect test replaces
  // allowed.
  RedirectRule rule{kServer, {}};
  FakeClock clock;
  ScriptedServers servers{clock};
  FileSink sink;
  FakeHash hash;
  Reports progress;
  // Passes every fake by reference, so after the call a test reads what the sink, hash, progress
  // and servers saw.
  ReleaseDownload Go(uint64_t expected = kRelease.size()) {
    return DownloadRelease(servers, rule, kTarget, expected, sink, hash, progress, clock);
  }
};

TEST(DownloadRelease, AsksEveryCacheAgainAndWritesAndHashesAsTheBytesArrive) {
  Transfer run;
  run.servers.Script("updates.example:80", Ok(kRelease));
  const ReleaseDownload got = run.Go();

  EXPECT_EQ(got.result, DownloadResult::Completed);
  EXPECT_EQ(got.bytes, kRelease.size());
  EXPECT_EQ(got.sha256, FakeHash::Of(kRelease));
  EXPECT_TRUE(run.sink.written == kRelease);
  EXPECT_TRUE(run.hash.hashed == kRelease);
  // Exactly one connection and one request: a plain answer causes no retry.
  ASSERT_EQ(run.servers.requests.size(), 1u);
  // The request must match byte for byte, including the no-cache headers that make every cache
  // fetch the file again.
  EXPECT_EQ(run.servers.requests[0],
            "GET /atualizacoes/corvexa_vesk.exe HTTP/1.1\r\nContent-Type: text/html\r\n"
            "Host: updates.example\r\nAccept: text/html, */*\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n");
  EXPECT_EQ(run.progress.seen,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 5000}, {5000, 5000}}))
      << "the announced total, then the whole";
}

// The bar follows the bytes: a report for every 128th of the body, or for a piece that comes
// 100 ms after the last report, and always for the last piece; never a position the sink
// had not taken.
TEST(DownloadRelease, ReportsProgressAsTheBytesArriveAFewHundredTimesAtMost) {
  // fewest and most bound the number of progress reports for the case.
  struct Case {
    const char* name;
    std::string body;
    size_t piece;
    MemorySocket::Ending ending;
    size_t fewest, most;
  };
  const std::string big(8 << 20, 'b');
  // A 128th of 8 MiB is 64 KiB, every 16th 4 KiB piece, so about 128 reports plus the opening one.
  // The small release is expected to give only the opening and closing reports, perhaps one more.
  const Case cases[] = {
      {"8 MiB at once, in 4 KiB pieces", big, 4096, MemorySocket::Ending::kClose, 128, 129},
      {"a small release in small pieces", std::string(100000, 's'), 100,
       MemorySocket::Ending::kClose, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer run;
    MemorySocket::Shape shape;
    shape.piece = c.piece;
    run.servers.Script("updates.example:80", Ok(c.body), shape);
    ASSERT_EQ(run.Go(c.body.size()).result, DownloadResult::Completed);
    const auto& seen = run.progress.seen;
    EXPECT_GE(seen.size(), c.fewest);
    EXPECT_LE(seen.size(), c.most);
    // The first report announces the total at position 0, the last is the whole body, and
    // positions only rise, so no position is reported twice.
    EXPECT_EQ(seen.front(), std::make_pair(uint64_t{0}, uint64_t{c.body.size()}));
    EXPECT_EQ(seen.back(), std::make_pair(uint64_t{c.body.size()}, uint64_t{c.body.size()}));
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  }

  // A slow transfer is shown as it comes: 64 KiB, then a byte every 5 s.
  Transfer slow;
  MemorySocket::Shape trickle;
  trickle.piece = 4096;
  trickle.ending = MemorySocket::Ending::kTrickle;
  trickle.trickleEvery = seconds{5};
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n";
  slow.servers.Script("updates.example:80", head + std::string(64 * 1024, 'b'), trickle);
  slow.Go(70000);
  ASSERT_GE(slow.progress.seen.size(), 4u);
  EXPECT_EQ(slow.progress.seen.back().first, slow.sink.written.size())
      << "each trickled byte shown";
}

TEST(DownloadRelease, EachAnswerEndsAsItShould) {
  struct Case {
    const char* name;
    std::string answer;
    uint64_t expected;
    DownloadResult result;
    // An upper bound: a refused answer may stop the sink anywhere up to it.
    size_t mostWritten;  // the sink never takes more than this
    const char* error;   // the client's error the result carries for the release tools
    MemorySocket::Ending ending = MemorySocket::Ending::kClose;
  };
  const std::string longer = kRelease + "!";
  // Each row pairs an answer with the result, the most the sink may take and the error text. Rows
  // that refuse before the body expect nothing written.
  const Case cases[] = {
      {"chunked", Chunked(kRelease), 5000, DownloadResult::Completed, 5000, kNoError},
      {"neither a length nor chunks", "HTTP/1.1 200 OK\r\n\r\n" + kRelease, 5000,
       DownloadResult::Failed, 0, "The response gives neither a Content-Length nor chunks."},
      {"a longer body announced: refused before any byte", Ok(longer), 5000,
       DownloadResult::TooLarge, 0, kNoError},
      {"a longer chunked body: stopped at the size", Chunked(longer), 5000,
       DownloadResult::TooLarge, 5000, kNoError},
      {"endless chunks past the size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffff\r\n" +
           kRelease,
       5000, DownloadResult::TooLarge, 0, kNoError, MemorySocket::Ending::kEndless},
      {"shorter than announced: cut short", Ok(kRelease).substr(0, 3000), 5000,
       DownloadResult::Failed, 5000, "Connection Closed Gracefully."},
      {"an error page", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 5000,
       DownloadResult::Failed, 0, "HTTP/1.1 404 Not Found"},
      {"another success status", "HTTP/1.1 203 Other\r\nContent-Length: 1\r\n\r\nx", 5000,
       DownloadResult::Failed, 0, "HTTP/1.1 203 Other"},
      {"a redirect without a Location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 5000,
       DownloadResult::Failed, 0, "HTTP/1.1 302 Found"},
      {"a shorter file than the statement's is still a whole body", Ok(kRelease), 6000,
       DownloadResult::Completed, 5000, kNoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer run;
    MemorySocket::Shape shape;
    shape.ending = c.ending;
    // Every row gets the same generous allowance, so the endless row cannot run without limit.
    shape.mostPastTheEnd = 1 << 20;
    run.servers.Script("updates.example:80", c.answer, shape);
    const ReleaseDownload got = run.Go(c.expected);
    EXPECT_EQ(got.result, c.result);
    // None of these answers is a redirect or an https notice, so detail and redirects stay empty.
    // got.bytes must always equal what the sink really took.
    EXPECT_LE(run.sink.written.size(), c.mostWritten);
    EXPECT_EQ(got.bytes, run.sink.written.size());
    EXPECT_TRUE(got.detail.empty());
    EXPECT_EQ(ErrorOf(got), c.error);
    EXPECT_TRUE(got.redirects.empty());
  }
}

// A whole body whose digest cannot be finished is a failed download, with no digest: the
// installation would otherwise call a good release not authentic.
TEST(DownloadRelease, FailsWhenTheHashCannotFinish) {
  // The body arrives whole, yet Finish fails. Bytes still count the full 5000, but the result is
  // Failed with a zeroed digest and hashFailed set.
  Transfer run;
  run.servers.Script("updates.example:80", Ok(kRelease));
  run.hash.finishes = false;
  const ReleaseDownload got = run.Go();
  EXPECT_EQ(got.result, DownloadResult::Failed);
  EXPECT_TRUE(got.hashFailed);
  EXPECT_EQ(got.sha256, Sha256Digest{});
  EXPECT_EQ(got.bytes, kRelease.size());
  EXPECT_TRUE(got.detail.empty());
  EXPECT_EQ(ErrorOf(got), kNoError);
}

TEST(DownloadRelease, StopsWhenTheProgressObjectOrTheFileSaysSo) {
  // The sink must hold exactly the position of the last report seen: stopping never leaves bytes
  // beyond what was shown.
  Transfer stopped;
  stopped.servers.Script("updates.example:80", Ok(kRelease));
  stopped.progress.stopAt = 2;  // the announcement passes, the next report stops
  EXPECT_EQ(stopped.Go().result, DownloadResult::Stopped);
  EXPECT_EQ(stopped.progress.seen.size(), 2u);
  EXPECT_EQ(stopped.sink.written.size(), stopped.progress.seen.back().first);

  Transfer full;
  full.servers.Script("updates.example:80", Ok(kRelease));
  // Any write that would pass 2500 bytes is refused. The download must fail without the sink ever
  // holding more than that.
  full.sink.failAfter = 2500;
  EXPECT_EQ(full.Go().result, DownloadResult::Failed);
  EXPECT_LE(full.sink.written.size(), 2500u);
}

// A Location not followed ends the transfer at once: nothing is asked of where it points.
TEST(DownloadRelease, FollowsAtMostFiveRedirectsToPlainHttpOnTheRulesHosts) {
  // answers are scripted in order as "host:port" and raw answer. requestLines is what must
  // actually be asked, and last is the verdict on the final Location.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;  // where, what
    DownloadResult result;
    std::wstring detail;
    std::vector<std::string> requestLines;  // "host:port target"
    RedirectVerdict last = RedirectVerdict::Follow;
  };
  const std::string here = "updates.example:80";
  // The first row drops the fragment from the new target. The second shows that the scheme is
  // matched case-insensitively, port 80 is the default, an empty path becomes "/", queries are
  // kept, and 301, 303, 307 and 308 are all followed. Allowed hosts are matched with their port,
  // and only https gets a detail text.
  const Case cases[] = {
      {"a path on the same server",
       {{here, Redirect("/mirror/vesk.exe#part")}, {here, Ok(kRelease)}},
       DownloadResult::Completed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe", here + " /mirror/vesk.exe"}},
      {"listed hosts and back to the server, every redirect status",
       {{here, Redirect("http://mirror.example:8080/a?x=1", 301)},
        {"mirror.example:8080", Redirect("HTTP://cdn.example/b", 303)},
        {"cdn.example:80", Redirect("http://updates.example", 307)},
        {here, Redirect("/c", 308)},
        {here, Ok(kRelease)}},
       DownloadResult::Completed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe", "mirror.example:8080 /a?x=1", "cdn.example:80 /b",
        here + " /", here + " /c"}},
      {"another port of the update server",
       {{here, Redirect("http://updates.example:8081/atualizacoes/corvexa_vesk.exe")},
        {"updates.example:8081", Ok(kRelease)}},
       DownloadResult::Failed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe"},
       RedirectVerdict::OtherHost},
      {"a listed host on another port",
       {{here, Redirect("http://cdn.example:8080/v")}, {"cdn.example:8080", Ok(kRelease)}},
       DownloadResult::Failed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe"},
       RedirectVerdict::OtherHost},
      {"a host not listed, after a listed one",
       {{here, Redirect("http://mirror.example:8080/a")},
        {"mirror.example:8080", Redirect("http://printer.lan/")},
        {"printer.lan:80", Ok(kRelease)}},
       DownloadResult::Failed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe", "mirror.example:8080 /a"},
       RedirectVerdict::OtherHost},
      {"a listed loopback literal from a public server",
       {{here, Redirect("http://[::1]:8080/v")}, {"::1:8080", Ok(kRelease)}},
       DownloadResult::Failed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe"},
       RedirectVerdict::LocalAddress},
      {"to https: said plainly",
       {{here, Redirect("https://updates.example/atualizacoes/corvexa_vesk.exe")}},
       DownloadResult::Failed,
       L"O servidor redirecionou o download para um endereço https, que o atualizador não segue.",
       {here + " /atualizacoes/corvexa_vesk.exe"},
       RedirectVerdict::Https},
      {"to another scheme",
       {{here, Redirect("ftp://updates.example/x")}},
       DownloadResult::Failed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe"},
       RedirectVerdict::Unusable},
      {"with credentials in the address",
       {{here, Redirect("http://user:pw@mirror.example/x")}},
       DownloadResult::Failed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe"},
       RedirectVerdict::Unusable},
      {"a relative path",
       {{here, Redirect("mirror/vesk.exe")}},
       DownloadResult::Failed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe"},
       RedirectVerdict::Unusable},
      {"a blank in the path, which would end our request line",
       {{here, Redirect("/a b HTTP/1.0")}},
       DownloadResult::Failed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe"},
       RedirectVerdict::Unusable},
      {"a byte above ASCII",
       {{here, Redirect("/v\xC3\xA9sk.exe")}},
       DownloadResult::Failed,
       L"",
       {here + " /atualizacoes/corvexa_vesk.exe"},
       RedirectVerdict::Unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer run;
    // Entries are separated by ';'. cdn.example without a port is matched on 80, as the rows
    // followed on cdn.example:80 and refused on cdn.example:8080 show.
    run.rule.allowed = ParseRedirectHosts("mirror.example:8080;cdn.example;[::1]:8080");
    for (const auto& answer : c.answers) run.servers.Script(answer.first, answer.second);
    const ReleaseDownload got = run.Go();
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(got.lastRedirect, c.last);
    std::vector<std::string> lines;
    for (size_t i = 0; i < run.servers.requests.size(); ++i) {
      const std::string& request = run.servers.requests[i];
      // Removing "GET " and everything from " HTTP/1.1" leaves the target, and connections[i]
      // gives the host:port that request went to.
      lines.push_back(run.servers.connections[i] + " " +
                      request.substr(4, request.find(" HTTP/1.1") - 4));
    }
    EXPECT_EQ(lines, c.requestLines);
    // Each Location answered, as it came, followed or not.
    std::vector<std::string> locations;
    // Only answers that were actually requested are read, so a Location that was refused still
    // belongs in got.redirects even though nothing followed it.
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& answer = c.answers[i].second;
      const size_t at = answer.find("\r\nLocation: ");
      if (at == std::string::npos) continue;
      // 12 is the length of "\r\nLocation: " (2 + 9 + 1).
      const size_t start = at + 12;
      locations.push_back(answer.substr(start, answer.find("\r\n", start) - start));
    }
    EXPECT_EQ(got.redirects, locations);
    EXPECT_EQ(ErrorOf(got), kNoError);
    if (c.result == DownloadResult::Completed) {
      EXPECT_TRUE(run.sink.written == kRelease);
    }
  }

  // kMaxReleaseRedirects hops followed by a plain answer complete. One hop more fails after
  // kMaxReleaseRedirects + 1 requests, and the extra Location is still recorded unfollowed, so
  // redirects always equals the number of hops answered.
  for (int redirects : {kMaxReleaseRedirects, kMaxReleaseRedirects + 1}) {
    SCOPED_TRACE(redirects);
    Transfer run;
    for (int i = 0; i < redirects; ++i) {
      run.servers.Script("updates.example:80", Redirect("/hop" + std::to_string(i)));
    }
    run.servers.Script("updates.example:80", Ok(kRelease));
    const ReleaseDownload got = run.Go();
    EXPECT_EQ(got.result, redirects <= kMaxReleaseRedirects ? DownloadResult::Completed
                                                            : DownloadResult::Failed);
    EXPECT_EQ(run.servers.requests.size(),
              static_cast<size_t>(std::min(redirects, kMaxReleaseRedirects) + 1));
    EXPECT_EQ(got.redirects.size(), static_cast<size_t>(redirects));
    EXPECT_EQ(got.redirects.back(), "/hop" + std::to_string(redirects - 1));
  }
}

// The time bound is the transfer's own: no byte for 60 s, or under 1 KiB a second after the
// first minute; each wait ends right where the bound falls, over every answer.
TEST(DownloadRelease, GivesUpAStallOrATrickleAtTheBound) {
  struct Case {
    const char* name;
    MemorySocket::Ending ending;
    milliseconds trickleEvery;
    // The bounds on the shared fake clock within which the download must be given up.
    milliseconds earliest, latest;  // when it is given up
  };
  // Silence trips the 60 s no-byte bound. In the trickle row, 64 KiB over 64 s is exactly 1 KiB a
  // second, so the few extra bytes keep the rate just above the bound until the 65th second.
  const Case cases[] = {
      {"silence after the headers and 10 bytes", MemorySocket::Ending::kSilence, milliseconds{0},
       seconds{60}, seconds{60}},
      // 64 KiB and the headers, then a byte every 5 s (the e2e row's server): the rate falls
      // below 1 KiB a second within the 65th second.
      {"a byte every 5 s", MemorySocket::Ending::kTrickle, seconds{5}, seconds{64}, seconds{65}},
  };
  const std::string big(64 * 1024, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer run;
    MemorySocket::Shape shape;
    shape.piece = 4096;
    shape.ending = c.ending;
    shape.trickleEvery = c.trickleEvery;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
    const std::string start =
        c.ending == MemorySocket::Ending::kSilence ? head + "0123456789" : head + big;
    run.servers.Script("updates.example:80", start, shape);
    const ReleaseDownload got = run.Go(200000);
    EXPECT_EQ(got.result, DownloadResult::Failed);
    EXPECT_EQ(ErrorOf(got), "Download too slow.");
    EXPECT_GE(run.clock.Elapsed(), c.earliest);
    EXPECT_LE(run.clock.Elapsed(), c.latest);
  }

  // A redirect's bytes count, and so does the time it took: the bound runs on.
  Transfer run;
  MemorySocket::Shape slowFirst;
  slowFirst.piece = 1;
  slowFirst.ending = MemorySocket::Ending::kClose;
  run.servers.Script("updates.example:80", Redirect("/next"), slowFirst);
  MemorySocket::Shape silent;
  silent.ending = MemorySocket::Ending::kSilence;
  run.servers.Script("updates.example:80", "HTTP/1.1 200 OK\r\n", silent);
  EXPECT_EQ(run.Go().result, DownloadResult::Failed);
  EXPECT_EQ(run.clock.Elapsed(), seconds{60});
}

}  // namespace
