// Tests of tools/release_check.cpp.
// check-release's verdict on each way the executable's transfer can end, through the
// worker's own transfer (redirects, size bound, pace) on scripted servers and a fake clock,
// after a version answer and a statement the updater accepts (the signed fixtures).
#include "release_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "hex.h"
#include "memory_socket.h"
#include "openssl_crypto.h"
#include "release_fixtures.h"
#include "scripted_servers.h"
#include "update/aplicativo.h"
#include "update/installation.h"
#include "update/release_download.h"
#include "base/text.h"
#include "base/texts.h"

namespace {

using std::chrono::seconds;

// Authorities as ScriptedServers keys them: host and port. kHere is the update server on the
// default port, and kMirror is an allowed redirect host.
const std::string kHere = "updates.example:80";
const std::string kMirror = "mirror.example:8080";

// What check-release asks of kHere before the executable: the answer 2.2.0, then the
// statement of kSmall by key C.
struct Check {
  FakeClock clock;
  ScriptedServers servers{clock};
  // The list allows the mirror and a private address; the private one is still refused, because
  // the update server is public.
  std::string redirectHosts = "mirror.example:8080;10.0.0.1";
  // Answers come in script order, so these two take requests 0 and 1, and each case's executable
  // answers follow as request 2 onward.
  Check() {
    servers.Script(kHere, Ok("2.2.0"));
    servers.Script(kHere, Ok(kStatementByC));
  }
  // Key C is the only trusted key and 2.1.4 is installed, so the 2.2.0 answer is due.
  LiveVerdict Go() {
    const std::vector<EcPoint> keys{DecodePublicKeyPem(kKeyC).value()};
    return CheckLiveRelease(servers, "updates.example", redirectHosts, keys, "keys.pem", L"2.1.4",
                            clock);
  }
};

TEST(CheckLiveRelease, SaysWhatTheWorkersTransferWouldEndIn) {
  const TAplicativo& vesk = *FindSupportedApplication(L"VESK");
  // Expected lines are built from the worker's own texts, so the test follows any change to their
  // wording.
  const std::string failed = Utf8(DownloadFailedText(vesk.Nome));
  const std::string notAuthentic = Utf8(NotAuthenticText(vesk.Nome));
  const std::string digest = LowerHex(Sha256Of(kSmall));
  const std::string installs = "would install 2.2.0 (28 bytes, sha256 " + digest;
  // The content-addressed name: kSmall's SHA-256 in lowercase hex under /atualizacoes/sha256/. It
  // is the first name asked for the executable.
  const std::string ca = "/atualizacoes/sha256/" + digest + ".exe";
  const char* kFixed = "/atualizacoes/corvexa_vesk.exe";
  const std::string caHow = "; from the content-addressed name " + ca;
  const std::string fixedHow = std::string("; from the fixed name ") + kFixed +
                               " (the content-addressed name answers 404 or 410)";
  // One flipped bit keeps the 28-byte size but changes the digest, so the refusal comes from the
  // hash and not from the size.
  std::string tampered = kSmall;
  tampered[0] ^= 1;
  // kMaxReleaseRedirects + 1 hops, each to a new path on kHere. The expected line shows 5
  // followed, so the sixth hop, "/hop5", is refused.
  std::vector<std::pair<std::string, std::string>> hops;  // one more than are followed
  for (int i = 0; i <= kMaxReleaseRedirects; ++i) {
    hops.emplace_back(kHere, Redirect("/hop" + std::to_string(i)));
  }

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;  // where, what
    bool stalls;  // the last answer's server then falls silent
    int status;
    std::string line;        // without the name that served it, which the loop adds
    bool fixedName = false;  // the content-addressed name answers 404
  };
  const Case cases[] = {
      {"the release", {{kHere, Ok(kSmall)}}, false, 0, installs + ")"},
      {"a redirect followed to another server",
       {{kHere, Redirect("http://mirror.example:8080/vesk.exe")}, {kMirror, Ok(kSmall)}},
       false,
       0,
       installs +
           "; the server redirects the download to \"http://mirror.example:8080/vesk.exe\")"},
      {"redirects followed, a stale executable at the end",
       {{kHere, Redirect("/elsewhere")},
        {kHere, Redirect("http://mirror.example:8080/v")},
        {kMirror, Ok(tampered)}},
       false,
       1,
       "would refuse: " + notAuthentic + " (the executable's SHA-256 " +
           LowerHex(Sha256Of(tampered)) + " is not the statement's " + digest +
           "; the server redirects the download 2 times, last to "
           "\"http://mirror.example:8080/v\")"},
      {"a redirect to a host the rule does not allow: nothing asked of it",
       {{kHere, Redirect("http://localhost/vesk.exe")}, {"localhost:80", Ok(kSmall)}},
       false,
       1,
       "would refuse: " + failed +
           " (the server redirects the download to \"http://localhost/vesk.exe\", which the "
           "updater refuses and asks nothing of: it follows a redirect to the update server's "
           "own host and port, or to one of the allowed redirect hosts (--redirect-hosts), "
           "only)"},
      {"a redirect to an allowed private address from a public server",
       {{kHere, Redirect("http://10.0.0.1/vesk.exe")}, {"10.0.0.1:80", Ok(kSmall)}},
       false,
       1,
       "would refuse: " + failed +
           " (the server redirects the download to \"http://10.0.0.1/vesk.exe\", an allowed "
           "redirect host that is a loopback, private or link-local address, which the updater "
           "refuses from an update server that is not one itself)"},
      {"a redirect to https",
       {{kHere, Redirect("https://updates.example/atualizacoes/corvexa_vesk.exe")}},
       false,
       1,
       "would refuse: " + failed + " " + Utf8(kHttpsRedirectText) +
           " (the server redirects the download to an https address, "
           "\"https://updates.example/atualizacoes/corvexa_vesk.exe\", which the updater does "
           "not follow)"},
      {"a redirect to another scheme",
       {{kHere, Redirect("ftp://updates.example/vesk.exe")}},
       false,
       1,
       "would refuse: " + failed +
           " (the server redirects the download to \"ftp://updates.example/vesk.exe\", which "
           "the updater does not follow (an http:// address or a path from / only))"},
      {"a Location with a terminal's escape byte, shown escaped",
       {{kHere, Redirect("/\x1B[2Jvesk.exe")}},
       false,
       1,
       "would refuse: " + failed +
           " (the server redirects the download to \"/\\x1B[2Jvesk.exe\", which the updater does "
           "not follow (an http:// address or a path from / only))"},
      {"one redirect too many", hops, false, 1,
       "would refuse: " + failed +
           " (the server redirects the download more than 5 times, the most the updater "
           "follows; the server redirects the download 6 times, last to \"/hop5\")"},
      {"a stall after the first bytes",
       {{kHere, "HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\n0123456789"}},
       true,
       1,
       "would refuse: " + failed +
           " (the executable's transfer is too slow for the updater, which gives up after 60 s "
           "without a byte, or past the first 60 s at under 1024 bytes a second on average; 10 "
           "of 28 bytes had arrived)"},
      {"larger than the statement's size",
       {{kHere, Ok(kSmall + std::string("!"))}},
       false,
       1,
       "would refuse: " + notAuthentic +
           " (the executable is larger than the statement's 28 "
           "bytes)"},
      {"an error page at both names",
       {{kHere, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {kHere, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}},
       false,
       1,
       "would refuse: " + failed +
           " (the executable /atualizacoes/corvexa_vesk.exe is not offered: \"HTTP/1.1 404 Not "
           "Found\")",
       true},
      {"the fixed name after a 404 at the content-addressed one",
       {{kHere, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, {kHere, Ok(kSmall)}},
       false,
       0,
       installs + ")",
       true},
      {"a mirror that refuses the connection",
       {{kHere, Redirect("http://mirror.example:8080/vesk.exe")}},
       false,
       2,
       "cannot fetch the executable: Socket Error # 10061 Connection refused.; the server "
       "redirects the download to \"http://mirror.example:8080/vesk.exe\""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      MemorySocket::Shape shape;
      // Only the last answer falls silent, after its bytes; in the stall case that leaves 10 of 28
      // body bytes delivered.
      if (c.stalls && i + 1 == c.answers.size()) shape.ending = MemorySocket::Ending::kSilence;
      check.servers.Script(c.answers[i].first, c.answers[i].second, shape);
    }
    const LiveVerdict got = check.Go();
    EXPECT_EQ(got.status, c.status);
    std::string line = c.line;
    const std::string how = c.fixedName ? fixedHow : caHow;
    // Inserts the name the executable came from before a closing parenthesis, or appends it. For
    // example, "would install 2.2.0 (…digest)" becomes "…digest; from the content-addressed name
    // /atualizacoes/sha256/<digest>.exe)".
    line.insert(line.back() == ')' ? line.size() - 1 : line.size(), how);
    EXPECT_EQ(got.line, line);
    // The three connections are the version, the statement and the executable on kHere; none was
    // made to the refused host.
    if (got.line.find("which the updater refuses") != std::string::npos ||
        got.line.find("the updater refuses from") != std::string::npos) {
      EXPECT_EQ(check.servers.connections.size(), 3u) << "nothing asked of the refused host";
    }
    // The fake clock moves only while waiting: exactly 60 s for the stall (the limit without a
    // byte), otherwise none.
    EXPECT_EQ(check.clock.Elapsed(), c.stalls ? seconds{60} : seconds{0}) << "the pace's bound";
    // Requests: 0 is the version, 1 the statement, 2 the content-addressed name, and 3 the fixed
    // name after a 404.
    ASSERT_GE(check.servers.requests.size(), c.fixedName ? 4u : 3u);
    const std::string& asked = check.servers.requests[c.fixedName ? 3 : 2];
    EXPECT_EQ(asked.substr(0, asked.find("\r\n")),
              "GET " + (c.fixedName ? std::string(kFixed) : ca) + " HTTP/1.1");
    // The executable request must carry the same no-cache headers the worker sends.
    EXPECT_NE(asked.find("\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"), std::string::npos)
        << "the worker's request";
  }
}

// Whether `line` reaches a terminal as text only: valid UTF-8 without a control character
// (C0, DEL or C1), so that no server byte in it can move the cursor, rewrite the line, ring,
// set a link or the clipboard.
bool TerminalSafe(const std::string& line) {
  for (size_t i = 0; i < line.size();) {
    const unsigned char lead = static_cast<unsigned char>(line[i]);
    // more is the number of continuation bytes, and 9 marks a bad lead byte. That covers 0x80–0xC1
    // (a continuation byte, or an overlong two-byte lead) and 0xF5 and up (past U+10FFFF).
    const size_t more = lead < 0x80   ? 0
                        : lead < 0xC2 ? 9
                        : lead < 0xE0 ? 1
                        : lead < 0xF0 ? 2
                        : lead < 0xF5 ? 3
                                      : 9;
    // For more > 0 this fails when the last continuation byte is missing; for example, "\xC3" at
    // i=1 in a 2-byte line gives 1+1 >= 2. For more == 0 the right side is size+1, so it never
    // fails.
    if (more == 9 || i + more >= line.size() + (more == 0 ? 1 : 0)) return false;
    // Keeps the lead's payload bits: 0x1F for a two-byte lead, 0x0F for three bytes, 0x07 for
    // four.
    uint32_t code = more == 0 ? lead : lead & (0x3F >> more);
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char next = static_cast<unsigned char>(line[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Refuses C0 (tab and newline included), DEL and C1 after decoding, so a C1 byte spelt as two
    // UTF-8 bytes is caught too.
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return false;
    i += more + 1;
  }
  return true;
}

// A hostile server's bytes in each piece of the verdict that shows them, quoted and cut.
TEST(CheckLiveRelease, ShowsEveryServerByteQuotedAndCut) {
  // Terminal control sequences ended by BEL; the test expects them escaped in the line.
  const std::string osc8 = "\x1B]8;;http://x/\x07";
  const std::string osc52 = "\x1B]52;c;d291bGQgaW5zdGFsbA==\x07";
  struct Case {
    const char* name;
    // An empty string means the good answer for that step: 2.2.0, kStatementByC or kSmall.
    std::string version, statement, executable;  // whole answers; "" for the good ones
    const char* installed;
    int status;
    std::string shown;  // a piece of the line
  };
  // In "a long answer, cut", "2.2." takes 4 bytes, so kShownServerBytes - 4 nines fill the cut
  // before "...".
  const Case cases[] = {
      {"nothing due", Ok("2.2.0"), "", "", "2.2.0", 0, "nothing due: the server answers \"2.2.0\""},
      {"an answer that cannot be compared, CR and BEL in it", Ok("2.2.\x1B[2K\rwould install\x07"),
       "", "", "2.2.0", 1,
       "(the answer \"2.2.\\x1B[2K\\x0Dwould install\\x07\" cannot be compared with 2.2.0)"},
      {"the answer's status line", "HTTP/1.1 500 " + osc52 + "\r\nContent-Length: 0\r\n\r\n", "",
       "", "2.1.4", 1,
       "would refuse: \"HTTP/1.1 500 \\x1B]52;c;d291bGQgaW5zdGFsbA==\\x07\" (the version"},
      {"the statement's status line", "",
       "HTTP/1.1 404 " + osc8 + "\xFF\xC3(\r\nContent-Length: 0\r\n\r\n", "", "2.1.4", 1,
       "is not offered: \"HTTP/1.1 404 \\x1B]8;;http://x/\\x07\\xFF\\xC3(\")"},
      {"the executable's status line", "", "",
       "HTTP/1.1 410 \x9B"
       "2J\x1B[1A\r\nContent-Length: 0\r\n\r\n",
       "2.1.4", 1, "is not offered: \"HTTP/1.1 410 \\x9B2J\\x1B[1A\"; from the fixed name"},
      // Another version than the statement's, asked again: nothing due for now.
      {"a long answer, cut", Ok("2.2." + std::string(5000, '9') + "\x1B[2J"), "", "", "2.1.4", 0,
       "than the answer \"2.2." + std::string(kShownServerBytes - 4, '9') + "...\","},
      {"an answer that is not the statement's version", Ok("3.0.0\x1B[8m"), "", "", "", 0,
       "than the answer \"3.0.0\\x1B[8m\","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedServers servers{clock};
    servers.Script(kHere, c.version.empty() ? Ok("2.2.0") : c.version);
    servers.Script(kHere, c.statement.empty() ? Ok(kStatementByC) : c.statement);
    servers.Script(kHere, c.executable.empty() ? Ok(kSmall) : c.executable);
    // An error status at the content-addressed name: the fixed name is asked, with the same.
    if (!c.executable.empty()) servers.Script(kHere, c.executable);
    const std::vector<EcPoint> keys{DecodePublicKeyPem(kKeyC).value()};
    const LiveVerdict got = CheckLiveRelease(servers, "updates.example", "", keys, "keys.pem",
                                             WidenAscii(c.installed), clock);
    EXPECT_EQ(got.status, c.status) << got.line;
    EXPECT_NE(got.line.find(c.shown), std::string::npos) << got.line;
    // Whatever the server sent, every line must reach the terminal as plain text.
    EXPECT_TRUE(TerminalSafe(got.line)) << got.line;
    // Each server piece is cut to about kShownServerBytes, so two pieces plus under 400 bytes of
    // fixed wording bound the line.
    EXPECT_LT(got.line.size(), 2 * kShownServerBytes + 400) << "each piece cut";
  }
}

// A whole body whose hash could not be finished shows no digest: none was made.
TEST(TransferVerdict, ShowsNoDigestWhenTheHashFailed) {
  // A whole body (28 bytes, the expected size) whose hash failed, after one redirect.
  ReleaseDownload download;
  download.result = DownloadResult::Failed;
  download.bytes = sizeof kSmall - 1;
  download.hashFailed = true;
  download.redirects = {"/elsewhere"};
  ExpectedFile expected;
  expected.size = sizeof kSmall - 1;
  expected.sha256 = Sha256Of(kSmall);
  const LiveVerdict got =
      TransferVerdict(download, "/atualizacoes/corvexa_vesk.exe", expected, L"2.2.0");
  // Status 2, as for the refused connection: the check could not be made. Status 1 is kept for a
  // refusal, and 0 for an install or nothing due.
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.line,
            "cannot hash the executable: libcrypto's SHA-256 failed; the server redirects the "
            "download to \"/elsewhere\"");
}

}  // namespace

namespace {

// The second looks the worker takes, as check-release reports them.
TEST(CheckLiveRelease, SaysWhichSecondLookTheUpdaterMet) {
  const std::string digest = LowerHex(Sha256Of(kSmall));
  const std::string ca = "/atualizacoes/sha256/" + digest + ".exe";
  std::string tampered = kSmall;
  tampered[0] ^= 1;
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    // Each case's answers come after the first version answer, 2.3.0, and the statement; the
    // statement names 2.2.0, so the two disagree.
    std::vector<std::string> answers;  // after the first answer, 2.3.0, and its statement
    int status;
    std::string line;
  };
  // If the second answer agrees with the statement (2.2.0), the executable is fetched. If it stays
  // 2.3.0, nothing is due for now (status 0) and no executable is asked for.
  const Case cases[] = {
      {"versions settled",
       {Ok("2.2.0"), Ok(kStatementByC), Ok(kSmall)},
       0,
       "would install 2.2.0 (28 bytes, sha256 " + digest + "; from the content-addressed name " +
           ca +
           "; the answer and the statement named different versions at first and agreed when "
           "asked again)"},
      {"versions not settled",
       {Ok("2.3.0"), Ok(kStatementByC)},
       0,
       "nothing due for now: the statement names another version than the answer \"2.3.0\", and "
       "asked again after 3 s they still disagree (a publication under way: the updater ends "
       "without a box, downloads nothing and tries again at its next start)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedServers servers{clock};
    servers.Script(kHere, Ok("2.3.0"));
    servers.Script(kHere, Ok(kStatementByC));
    for (const std::string& answer : c.answers) servers.Script(kHere, answer);
    const std::vector<EcPoint> keys{DecodePublicKeyPem(kKeyC).value()};
    const LiveVerdict got =
        CheckLiveRelease(servers, "updates.example", "", keys, "keys.pem", L"2.1.4", clock);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.line, c.line);
  }

  // A stale file at the fixed name, and the statement the same when asked again: the box.
  FakeClock clock;
  ScriptedServers servers{clock};
  // The sequence is: version 2.2.0, the statement, a 404 at the content-addressed name, the
  // tampered file at the fixed name, then the same statement asked again. That leads to a refusal,
  // status 1.
  for (const std::string& answer :
       {Ok("2.2.0"), Ok(kStatementByC), notFound, Ok(tampered), Ok(kStatementByC)}) {
    servers.Script(kHere, answer);
  }
  const std::vector<EcPoint> keys{DecodePublicKeyPem(kKeyC).value()};
  const LiveVerdict got =
      CheckLiveRelease(servers, "updates.example", "", keys, "keys.pem", L"2.1.4", clock);
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.line.find("; from the fixed name /atualizacoes/corvexa_vesk.exe (the "
                          "content-addressed name answers 404 or 410); the fixed name's file "
                          "was not the statement's, and the statement asked again was the same "
                          "or not one the updater takes)"),
            std::string::npos)
      << got.line;
  // Exactly five requests: after the statement is asked again, no further executable request is
  // made.
  EXPECT_EQ(servers.requests.size(), 5u);
}

}  // namespace
