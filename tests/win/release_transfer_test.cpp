// Tests of src/update/win/release_transfer.cpp.
// The worker's part before the installation, against a loopback server: the statement is
// fetched and checked first, and the executable is asked for only when it passes.
#include "update/win/release_transfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/texts.h"
#include "loopback_http.h"
#include "release_fixtures.h"
#include "update/release_download.h"
#include "update/signature_format.h"
#include "update_service_access.h"
#include "win_test_support.h"

namespace {

const std::string kExePath = "/atualizacoes/corvexa_vesk.exe";
const std::string kStatementPath = "/atualizacoes/corvexa_vesk.exe.sig";

EcPoint Key(const char* pem) { return DecodePublicKeyPem(pem).value_or(EcPoint{}); }

// The stand-in application at 2.2.0 (tests/tools, built beside this test program), with its
// file version made `major`.0.0 when `major` is given: an installed executable whose
// resource says so.
std::string InstalledAt(std::optional<uint16_t> major) {
  std::string bytes =
      ReadWholeFile(DirectoryOfPath(DiretorioAplicacao()) + L"\\tools\\fake_vesk_new.exe");
  const size_t fixed = bytes.find("\xBD\x04\xEF\xFE");
  if (major && fixed != std::string::npos && fixed + 12 <= bytes.size()) {
    bytes.replace(fixed + 8, 4, std::string{0, 0, static_cast<char>(*major), 0});
  }
  return bytes;
}

// The paths the server was asked for, in order; a patch address as "delta", a
// content-addressed name as "sha256".
std::vector<std::string> Paths(LoopbackHttp& server) {
  std::vector<std::string> paths;
  for (const std::string& line : server.Requests()) {
    const size_t start = line.find(' ') + 1;
    std::string path = line.substr(start, line.find(' ', start) - start);
    for (const char* folder : {"delta", "sha256"}) {
      if (path.rfind("/atualizacoes/" + std::string(folder) + "/", 0) == 0) path = folder;
    }
    paths.push_back(path);
  }
  return paths;
}

TEST(RunTransfer, DownloadsOnlyWhatAStatementForThisUpdateAnnounces) {
  struct Case {
    const char* name;
    int statementStatus;
    std::string statement;
    std::string exe;
    const char* key;
    std::wstring answer, installed;
    TransferResult result;
    bool downloads;                            // the executable is asked for
    std::optional<uint16_t> installedAt = {};  // corvexa_vesk.exe at major.0.0, or none
    bool withExe = false;                      // corvexa_vesk.exe stands in the folder
  };
  const std::string big(4 * 1024 * 1024, 'x');
  const Case cases[] = {
      {"the update", 200, kStatementByC, kSmall, kKeyC, L"2.2.0", L"2.1.4",
       TransferResult::Completed, true},
      {"no installed version", 200, kStatementByC, kSmall, kKeyC, L"2.2.0", L"",
       TransferResult::Completed, true},
      {"no statement", 404, "", kSmall, kKeyC, L"2.2.0", L"2.1.4", TransferResult::Failed, false},
      {"an empty statement", 200, "", kSmall, kKeyC, L"2.2.0", L"2.1.4", TransferResult::Failed,
       false},
      {"an error page for a statement", 200, "<html>oops</html>", kSmall, kKeyC, L"2.2.0", L"2.1.4",
       TransferResult::Rejected, false},
      {"signed by a key the build lacks", 200, kStatementByC, kSmall, kKeyD, L"2.2.0", L"2.1.4",
       TransferResult::Rejected, false},
      // A publication under way: asked again (the version query, unanswered here), then
      // nothing due.
      {"the answer names a newer version", 200, kStatementByC, kSmall, kKeyC, L"2.3.0", L"2.1.4",
       TransferResult::NothingDue, false},
      {"not newer than installed", 200, kStatementByC, kSmall, kKeyC, L"2.2.0", L"2.2.0",
       TransferResult::Rejected, false},
      {"more bytes than announced", 200, kStatementByC, big, kKeyC, L"2.2.0", L"2.1.4",
       TransferResult::Rejected, true},
      // No version given: the installed executable's own version is the floor.
      {"no version given, the installed file at 2.2.0: a repair", 200, kStatementByC, kSmall, kKeyC,
       L"2.2.0", L"", TransferResult::Completed, true, std::nullopt, true},
      {"no version given, the installed file at 3.0.0", 200, kStatementByC, kSmall, kKeyC, L"2.2.0",
       L"", TransferResult::Rejected, false, 3, true},
      {"a version given, the installed file at 3.0.0 not looked at", 200, kStatementByC, kSmall,
       kKeyC, L"2.2.0", L"2.1.4", TransferResult::Completed, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttp server;
    TempFolder folder;
    ASSERT_NE(server.Port(), 0);
    server.Set(kStatementPath, c.statementStatus, c.statement);
    server.Set(kExePath, 200, c.exe);
    if (c.withExe) {
      ASSERT_TRUE(WriteWholeFile(folder / L"corvexa_vesk.exe", InstalledAt(c.installedAt)));
    }

    UpdateJob job;
    job.run =
        MakeUpdateRun({L"VESK", L"corvexa_vesk.exe", L"CORVEXA_VESK_updated.exe"}, folder.Path(),
                      "127.0.0.1:" + std::to_string(server.Port()), c.installed);
    job.versionAnswer = c.answer;
    job.keys = {Key(c.key)};
    const LONG before = TUpdateServiceTestAccess::Instances();
    TransferOutcome outcome;
    outcome.result = TransferResult::Completed;  // to see it written on every path
    RunTransfer(job, new TUpdateService, outcome);

    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(TUpdateServiceTestAccess::Instances(), before)
        << "the progress object outlived the run";
    // The installed file is not the release: its patch is asked for first. The server has
    // neither a patch nor the content-addressed name, so the fixed name serves.
    std::vector<std::string> asked{kStatementPath};
    if (c.result == TransferResult::NothingDue) asked.push_back(job.run.addresses.versionQuery);
    if (c.downloads && c.withExe) asked.push_back("delta");
    if (c.downloads) asked.insert(asked.end(), {"sha256", kExePath});
    // More than announced from the fixed name may be a newer release: the statement once more.
    if (c.exe == big) asked.push_back(kStatementPath);
    EXPECT_EQ(Paths(server), asked) << "the statement first, the executable only after it passed";
    if (c.result == TransferResult::Completed) {
      EXPECT_EQ(outcome.expected.size, sizeof kSmall - 1);
      EXPECT_TRUE(ReadWholeFile(folder / L"CORVEXA_VESK_updated.exe") == kSmall);
      ASSERT_TRUE(outcome.file) << "the file is handed over open";
      EXPECT_EQ(outcome.file->Size(), std::optional<uint64_t>(sizeof kSmall - 1));
      EXPECT_EQ(outcome.file->Sha256(), std::optional<Sha256Digest>(outcome.expected.sha256));
    }
  }
}

// The file is ours from its creation: while it is open nothing else can take its name, and
// a redirect is followed to plain HTTP on the update server's own host and port only (this
// build lists no other host): another port of the same address, or another name of it, is
// refused with nothing asked there.
TEST(RunTransfer, FollowsPlainRedirectsIntoAFileNobodyElseCanName) {
  struct Case {
    const char* name;
    std::string location;  // where the executable's address sends the transfer; empty: none
    TransferResult result;
    std::wstring detail;
    size_t requests;
  };
  // '@': this server's address, '%': another name of it, '!': another server's port, '^': this
  // server's port plus 2^32, which a 32-bit unsigned long (this build's) would wrap to it.
  const std::string here = "http://127.0.0.1:";
  const Case cases[] = {
      // The statement, the content-addressed name (404 here), then the fixed name.
      {"served at once", "", TransferResult::Completed, L"", 3},
      {"redirected on the same server", "/elsewhere/vesk.exe", TransferResult::Completed, L"", 4},
      {"redirected to an http address", "@/elsewhere/vesk.exe", TransferResult::Completed, L"", 4},
      {"redirected to another name of the server", "%/elsewhere/vesk.exe", TransferResult::Failed,
       L"", 3},
      {"redirected to another port of its address", "!/elsewhere/vesk.exe", TransferResult::Failed,
       L"", 3},
      {"redirected to a port that wraps to the server's", "^/elsewhere/vesk.exe",
       TransferResult::Failed, L"", 3},
      {"redirected to https", "https://127.0.0.1/elsewhere/vesk.exe", TransferResult::Failed,
       kHttpsRedirectText, 3},
      {"redirected for ever", "/atualizacoes/corvexa_vesk.exe", TransferResult::Failed, L"",
       3 + kMaxReleaseRedirects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttp server;
    LoopbackHttp other;
    TempFolder folder;
    ASSERT_NE(server.Port(), 0);
    ASSERT_NE(other.Port(), 0);
    other.Set("/elsewhere/vesk.exe", 200, kSmall);
    std::string location = c.location;
    if (!location.empty() && location[0] == '@') {
      location = here + std::to_string(server.Port()) + location.substr(1);
    } else if (!location.empty() && location[0] == '%') {
      location = "http://localhost:" + std::to_string(server.Port()) + location.substr(1);
    } else if (!location.empty() && location[0] == '!') {
      location = here + std::to_string(other.Port()) + location.substr(1);
    } else if (!location.empty() && location[0] == '^') {
      location = here + std::to_string((uint64_t{1} << 32) + server.Port()) + location.substr(1);
    }
    server.Set(kStatementPath, 200, kStatementByC);
    if (location.empty()) {
      server.Set(kExePath, 200, kSmall);
    } else {
      server.Set(kExePath, 302, "", "Location: " + location + "\r\n");
      server.Set("/elsewhere/vesk.exe", 200, kSmall);
    }
    UpdateJob job;
    job.run = MakeUpdateRun({L"VESK", L"corvexa_vesk.exe", L"CORVEXA_VESK_updated.exe"},
                            folder.Path(), "127.0.0.1:" + std::to_string(server.Port()), L"2.1.4");
    job.versionAnswer = L"2.2.0";
    job.keys = {Key(kKeyC)};
    TransferOutcome outcome;
    RunTransfer(job, new TUpdateService, outcome);

    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(server.Requests().size(), c.requests);
    EXPECT_TRUE(other.Requests().empty()) << "nothing asked of another port";
    const std::wstring destination = folder / L"CORVEXA_VESK_updated.exe";
    const std::wstring outside = folder / L"outside.txt";
    ASSERT_TRUE(WriteWholeFile(outside, "outside"));
    ASSERT_TRUE(outcome.file);
    // A second name of another file cannot be planted at the open file's name.
    EXPECT_FALSE(::CreateHardLinkW(destination.c_str(), outside.c_str(), nullptr));
    EXPECT_FALSE(::DeleteFileW(destination.c_str())) << "deletion is not shared";
    EXPECT_EQ(ReadWholeFile(outside), "outside");
    if (c.result == TransferResult::Completed) {
      EXPECT_TRUE(ReadWholeFile(destination) == kSmall);
    }
    outcome.file.reset();
  }
}

}  // namespace
