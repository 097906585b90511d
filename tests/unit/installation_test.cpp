#include "update/installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

const std::wstring kFolder = L"C:\\Apps\\Corvexa";
const std::wstring kTarget = L"C:\\Apps\\Corvexa\\corvexa_vesk.exe";
const std::wstring kNewFile = L"C:\\Apps\\Corvexa\\CORVEXA_VESK_updated.exe";

const TAplicativo kVesk{L"VESK", L"corvexa_vesk.exe", L"CORVEXA_VESK_updated.exe"};

const std::wstring kDownloadFailed = L"Dialog: Não foi possível baixar a atualização do VESK.";
const std::wstring kNotAuthentic =
    L"Dialog: A atualização do VESK não passou na verificação de autenticidade e foi descartada.";
const std::wstring kDeleteFailed = L"Dialog: Falha na atualização, verifique se o VESK esta aberto.";
const std::wstring kInstallFailed =
    L"Dialog: Falha ao instalar a atualização do VESK. A nova versão foi mantida em CORVEXA_VESK_updated.exe.";

// A folder in memory and a record of everything the installation did to it. Queries
// (FileExists, Now) are not logged: only what changes something or shows something is.
class FakeHost : public InstallHost {
 public:
  struct Verified : VerifiedFile {
    explicit Verified(FakeHost& host) : host(host) {}
    ~Verified() override { host.log.push_back(L"Release"); }
    FakeHost& host;
  };

  // Set up by the test.
  std::map<std::wstring, std::wstring> files;  // path -> content
  std::set<std::wstring> undeletable;
  bool verifies = true;
  int moveFailures = 0;                // MoveFile fails this many times before it works
  milliseconds moveCost{0};            // how long each MoveFile call takes
  bool copyFails = false;
  bool copyLeavesPartial = false;

  // Observed.
  std::vector<std::wstring> log;
  int moveCalls = 0;
  milliseconds paused{0};
  std::optional<ExpectedFile> expectedSeen;
  std::vector<std::wstring> filesAtStart;  // which of target/new file existed at the start call

  void SetStatus(const std::wstring& text) override { log.push_back(L"Status: " + text); }
  void ProcessMessages() override { log.push_back(L"ProcessMessages"); }
  void ShowFailureDialog(const std::wstring& text) override { log.push_back(L"Dialog: " + text); }
  void Terminate() override { log.push_back(L"Terminate"); }

  bool FileExists(const std::wstring& path) override { return files.count(path) != 0; }
  bool RemoveFile(const std::wstring& path) override {
    log.push_back(L"Delete " + path);
    if (undeletable.count(path) || !files.count(path)) return false;
    files.erase(path);
    return true;
  }
  bool RenameFile(const std::wstring& from, const std::wstring& to) override {
    log.push_back(L"Move " + from + L" -> " + to);
    ++moveCalls;
    now += moveCost;
    if (moveCalls <= moveFailures) return false;
    if (!files.count(from) || files.count(to)) return false;
    files[to] = files[from];
    files.erase(from);
    return true;
  }
  bool CopyFileTo(const std::wstring& from, const std::wstring& to) override {
    log.push_back(L"Copy " + from + L" -> " + to);
    if (copyFails) {
      if (copyLeavesPartial) files[to] = L"partial";
      return false;
    }
    if (!files.count(from)) return false;
    files[to] = files[from];
    return true;
  }
  std::unique_ptr<VerifiedFile> OpenVerified(const std::wstring& path,
                                             const ExpectedFile& expected) override {
    log.push_back(L"Verify " + path);
    expectedSeen = expected;
    if (!verifies || !files.count(path)) return nullptr;
    return std::make_unique<Verified>(*this);
  }
  void EncerrarProcesso(const std::wstring& exe) override { log.push_back(L"Terminate processes " + exe); }
  void StartApplication(const std::wstring& path, const std::wstring& workingDirectory) override {
    log.push_back(L"Start " + path + L" in " + workingDirectory);
  }

  std::chrono::steady_clock::time_point Now() override { return now; }
  void Pause(milliseconds duration) override {
    paused += duration;
    now += duration;
  }

 private:
  std::chrono::steady_clock::time_point now{};
};

// The log with runs of the same entry collapsed, so that retries read as one step.
std::vector<std::wstring> Steps(const std::vector<std::wstring>& log) {
  std::vector<std::wstring> steps;
  for (const auto& entry : log) {
    if (steps.empty() || steps.back() != entry) steps.push_back(entry);
  }
  return steps;
}

const std::wstring kStatus = L"Status: Atualizando a aplicação";
const std::wstring kVerify = L"Verify " + kNewFile;
const std::wstring kKill = L"Terminate processes corvexa_vesk.exe";
const std::wstring kDeleteTarget = L"Delete " + kTarget;
const std::wstring kDeleteNew = L"Delete " + kNewFile;
const std::wstring kMove = L"Move " + kNewFile + L" -> " + kTarget;
const std::wstring kCopy = L"Copy " + kNewFile + L" -> " + kTarget;
const std::wstring kStart = L"Start " + kTarget + L" in " + kFolder;

struct Scenario {
  const char* name = "";
  // Setup.
  TransferResult transfer = TransferResult::Completed;
  bool targetPresent = true;
  bool newFilePresent = true;
  bool targetUndeletable = false;
  bool verifies = true;
  int moveFailures = 0;
  bool copyFails = false;
  bool copyLeavesPartial = false;
  // Expected.
  std::vector<std::wstring> steps;
  std::optional<std::wstring> targetAfter;   // content at the target, nullopt: absent
  std::optional<std::wstring> newFileAfter;  // content at the new-file path
  int moveCalls = -1;                        // -1: not checked here
};

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> s;
  {
    Scenario c;
    c.name = "happy path";
    c.steps = {kStatus, L"ProcessMessages", kVerify, kKill, kDeleteTarget, kMove, L"Release", kStart, L"Terminate"};
    c.targetAfter = L"new";
    c.moveCalls = 1;
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "target absent: no deletion, moved into place";
    c.targetPresent = false;
    c.steps = {kStatus, L"ProcessMessages", kVerify, kKill, kMove, L"Release", kStart, L"Terminate"};
    c.targetAfter = L"new";
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "target cannot be deleted: dialog, both files kept, nothing started";
    c.targetUndeletable = true;
    c.steps = {kStatus, L"ProcessMessages", kVerify, kKill, kDeleteTarget, L"Release", kDeleteFailed, L"Terminate"};
    c.targetAfter = L"old";
    c.newFileAfter = L"new";
    c.moveCalls = 0;
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "transfer succeeded but no file: nothing touched";
    c.newFilePresent = false;
    c.steps = {kStatus, L"ProcessMessages", kDownloadFailed, L"Terminate"};
    c.targetAfter = L"old";
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "transfer failed with a stale file: the file is deleted, not verified";
    c.transfer = TransferResult::Failed;
    c.steps = {kStatus, L"ProcessMessages", kDeleteNew, kDownloadFailed, L"Terminate"};
    c.targetAfter = L"old";
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "statement rejected or too many bytes: the file is deleted, not verified";
    c.transfer = TransferResult::Rejected;
    c.steps = {kStatus, L"ProcessMessages", kDeleteNew, kNotAuthentic, L"Terminate"};
    c.targetAfter = L"old";
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "transfer failed and no file";
    c.transfer = TransferResult::Failed;
    c.newFilePresent = false;
    c.steps = {kStatus, L"ProcessMessages", kDownloadFailed, L"Terminate"};
    c.targetAfter = L"old";
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "verification failed: the file is discarded, nothing else happens";
    c.verifies = false;
    c.steps = {kStatus, L"ProcessMessages", kVerify, kDeleteNew, kNotAuthentic, L"Terminate"};
    c.targetAfter = L"old";
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "move fails for a while, then succeeds";
    c.moveFailures = 5;
    c.steps = {kStatus, L"ProcessMessages", kVerify, kKill, kDeleteTarget, kMove, L"Release", kStart, L"Terminate"};
    c.targetAfter = L"new";
    c.moveCalls = 6;
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "move never succeeds: copied instead, the new file stays";
    c.moveFailures = 1000;
    c.steps = {kStatus, L"ProcessMessages", kVerify, kKill, kDeleteTarget, kMove, kCopy, L"Release", kStart, L"Terminate"};
    c.targetAfter = L"new";
    c.newFileAfter = L"new";
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "copy fails and leaves a partial file: it is removed and the user told";
    c.moveFailures = 1000;
    c.copyFails = true;
    c.copyLeavesPartial = true;
    c.steps = {kStatus, L"ProcessMessages", kVerify, kKill, kDeleteTarget, kMove, kCopy, kDeleteTarget, L"Release",
               kInstallFailed, L"Terminate"};
    c.newFileAfter = L"new";
    s.push_back(c);
  }
  {
    Scenario c;
    c.name = "copy fails cleanly: the user told where the new version is";
    c.targetPresent = false;
    c.moveFailures = 1000;
    c.copyFails = true;
    c.steps = {kStatus, L"ProcessMessages", kVerify, kKill, kMove, kCopy, L"Release", kInstallFailed, L"Terminate"};
    c.newFileAfter = L"new";
    s.push_back(c);
  }
  return s;
}

TransferOutcome Completed() {
  TransferOutcome outcome;
  outcome.result = TransferResult::Completed;
  return outcome;
}

std::optional<std::wstring> ContentAt(const FakeHost& host, const std::wstring& path) {
  auto it = host.files.find(path);
  if (it == host.files.end()) return std::nullopt;
  return it->second;
}

TEST(InstalarAtualizacao, FollowsTheOrderOfEachScenario) {
  for (const Scenario& c : Scenarios()) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    if (c.targetPresent) host.files[kTarget] = L"old";
    if (c.newFilePresent) host.files[kNewFile] = L"new";
    if (c.targetUndeletable) host.undeletable.insert(kTarget);
    host.verifies = c.verifies;
    host.moveFailures = c.moveFailures;
    host.copyFails = c.copyFails;
    host.copyLeavesPartial = c.copyLeavesPartial;

    TransferOutcome outcome;
    outcome.result = c.transfer;
    InstalarAtualizacao(host, kVesk, kFolder, outcome);

    EXPECT_EQ(Steps(host.log), c.steps);
    EXPECT_EQ(ContentAt(host, kTarget), c.targetAfter);
    EXPECT_EQ(ContentAt(host, kNewFile), c.newFileAfter);
    if (c.moveCalls >= 0) {
      EXPECT_EQ(host.moveCalls, c.moveCalls);
    }

    // Whatever the path: the end is requested exactly once, as the very last thing, and
    // nothing partial ever stands under Exe.
    ASSERT_FALSE(host.log.empty());
    EXPECT_EQ(host.log.back(), L"Terminate");
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), L"Terminate"), 1);
    EXPECT_NE(ContentAt(host, kTarget), std::optional<std::wstring>(L"partial"));
  }
}

TEST(InstalarAtualizacao, RetriesTheMoveForTheLimitPausingBetweenTries) {
  FakeHost host;
  host.files = {{kTarget, L"old"}, {kNewFile, L"new"}};
  host.moveFailures = 1000;
  InstalarAtualizacao(host, kVesk, kFolder, Completed());

  // Tries until the limit has passed, and not much longer.
  EXPECT_GE(host.paused, kMoveRetryLimit);
  EXPECT_LT(host.paused, kMoveRetryLimit + kMoveRetryInterval);
  EXPECT_EQ(host.moveCalls, host.paused / kMoveRetryInterval + 1);
  EXPECT_EQ(ContentAt(host, kTarget), std::optional<std::wstring>(L"new"));
}

TEST(InstalarAtualizacao, CountsTheTimeTheMoveCallsThemselvesTake) {
  FakeHost host;
  host.files = {{kTarget, L"old"}, {kNewFile, L"new"}};
  host.moveFailures = 1000;
  host.moveCost = milliseconds(1000);
  InstalarAtualizacao(host, kVesk, kFolder, Completed());

  // 0..1.0 s, 1.1..2.1 s, 2.2..3.2 s: the third try ends past the limit.
  EXPECT_EQ(host.moveCalls, 3);
  EXPECT_EQ(Steps(host.log).back(), L"Terminate");
  EXPECT_EQ(ContentAt(host, kTarget), std::optional<std::wstring>(L"new"));
}

TEST(InstalarAtualizacao, HandsTheAnnouncedFileToTheCheck) {
  FakeHost host;
  host.files = {{kNewFile, L"new"}};
  TransferOutcome outcome = Completed();
  outcome.expected.size = 4294967295u;
  outcome.expected.sha256[0] = 0xAB;
  outcome.expected.sha256[31] = 0xCD;
  InstalarAtualizacao(host, kVesk, kFolder, outcome);
  ASSERT_TRUE(host.expectedSeen);
  EXPECT_EQ(host.expectedSeen->size, outcome.expected.size);
  EXPECT_EQ(host.expectedSeen->sha256, outcome.expected.sha256);
}

TEST(InstalarAtualizacao, BuildsPathsInARootFolderWithTwoBackslashes) {
  FakeHost host;
  host.files = {{L"C:\\\\corvexa_vesk.exe", L"old"}, {L"C:\\\\CORVEXA_VESK_updated.exe", L"new"}};
  InstalarAtualizacao(host, kVesk, L"C:\\", Completed());
  EXPECT_EQ(ContentAt(host, L"C:\\\\corvexa_vesk.exe"), std::optional<std::wstring>(L"new"));
  EXPECT_NE(std::find(host.log.begin(), host.log.end(), L"Start C:\\\\corvexa_vesk.exe in C:\\"), host.log.end());
}

}  // namespace
