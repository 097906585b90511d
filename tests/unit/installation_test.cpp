#include "update/installation.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_digest.h"
#include "update/destination.h"
#include "update/update_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

const std::wstring kFolder = L"C:\\Apps\\Corvexa";
const std::wstring kTarget = L"C:\\Apps\\Corvexa\\corvexa_vesk.exe";
const std::wstring kNewFile = L"C:\\Apps\\Corvexa\\CORVEXA_VESK_updated.exe";
const std::wstring kMovedAway = L"C:\\Apps\\Corvexa\\moved-away.exe";
const std::wstring kOutside = L"C:\\Users\\Public\\report.xls";

const TAplicativo kVesk{L"VESK", L"corvexa_vesk.exe", L"CORVEXA_VESK_updated.exe"};
const char kHost[] = "atualizacoes.corvexa.com.br";
const UpdateRun kRun = MakeUpdateRun(kVesk, kFolder, kHost, L"");

const std::string kOld = "MZ old application";
const std::string kRelease = "MZ the new release";
const std::string kOtherBytes = "MZ the new releasE";  // same size, other digest
const std::string kGarbage = "\x01\x02 lost data";
const std::string kOutsideBytes = "a file outside the folder";
const std::string kStale = "MZ left by an earlier run";

TransferOutcome Completed() {
  TransferOutcome outcome;
  outcome.result = TransferResult::Completed;
  outcome.expected = ExpectedFile{kRelease.size(), FakeDigest(kRelease)};
  return outcome;
}

// Thrown out of the sequence at the chosen stopping point, as a power cut would end it.
struct Crash {};

// A model of the application folder and of what the installation does to it. Names point
// at file objects, so a rename through a handle moves the very object that was opened.
// Every call that changes the folder, the processes or the screen is logged and is a
// stopping point; queries and the closing of a handle are logged only where they matter
// for the order. Data that was never flushed is lost at a crash; renames are kept.
// Several names may share one file object (hard links), so a write through one name
// changes what the others hold; a symbolic link is a name of its own that a write follows.
// The steps before the installation are modelled too: the destination's removal and the
// transfer, which creates a new file at the destination's name (refused where anything
// stands there) and writes the served bytes into it piece by piece, and hands that open
// file to the installation.
// The running copies of the application are a table of how long each takes to end once
// asked; the waits for them move the model's clock.
class ModelFolder : public InstallHost, public NameRemover {
 public:
  struct Node {
    std::string bytes;
    bool durable = true;
    bool readOnly = false;
    bool directory = false;
    bool reparsePoint = false;
    int links = 1;
    std::shared_ptr<Node> linkTo;  // a symbolic link: what a write through it reaches
  };
  using NodePtr = std::shared_ptr<Node>;

  class Handle : public NewFile {
   public:
    Handle(ModelFolder& folder, NodePtr node) : folder_(folder), node_(std::move(node)) {
      ++folder_.openHandles;
    }
    ~Handle() override {
      --folder_.openHandles;
      folder_.log.push_back(L"Release");
    }
    bool IsPlainFile() override { return !node_->reparsePoint && node_->links == 1; }
    bool Flush() override {
      if (folder_.flushFails) return false;
      if (!folder_.flushIgnored) node_->durable = true;
      folder_.Record(L"Flush");
      return true;
    }
    std::optional<uint64_t> Size() override { return node_->bytes.size(); }
    std::optional<Sha256Digest> Sha256() override { return FakeDigest(node_->bytes); }
    RenameResult RenameOnto(const std::wstring& target) override {
      ++folder_.renameCalls;
      folder_.clock.Advance(folder_.renameCost);
      RenameResult result = RenameResult::Done;
      const auto existing = folder_.names.find(target);
      if (folder_.renameCalls <= folder_.renameInUse) {
        result = RenameResult::InUse;
      } else if (folder_.renameFails) {
        result = RenameResult::Failed;
      } else if (existing != folder_.names.end() && existing->second->directory) {
        result = RenameResult::InUse;  // Windows answers access denied
      } else {
        // As under Wine, a read-only target is replaced too: refusing it is our own check.
        for (auto it = folder_.names.begin(); it != folder_.names.end();) {
          it = it->second == node_ ? folder_.names.erase(it) : std::next(it);
        }
        folder_.names[target] = node_;
      }
      folder_.Record(L"Rename -> " + target);
      return result;
    }

   private:
    ModelFolder& folder_;
    NodePtr node_;
  };

  class Copies : public RunningCopies {
   public:
    explicit Copies(ModelFolder& folder) : folder_(folder) {}
    size_t Count() override { return folder_.copies.size(); }
    void Terminate(size_t index) override {
      folder_.terminatedAt.at(index) = folder_.clock.Now();
      folder_.Record(L"End a copy");
    }
    // A copy ends its time after it was asked; one never asked never ends.
    bool WaitForAll(size_t first, size_t count, milliseconds wait) override {
      folder_.waits.push_back({count, wait});
      const auto now = folder_.clock.Now();
      const auto until = now + wait;
      auto last = now;
      bool all = count >= 1 && count <= kMaxCopiesWaitedTogether;
      for (size_t i = first; all && i < first + count; ++i) {
        const auto& asked = folder_.terminatedAt.at(i);
        const auto& takes = folder_.copies.at(i);
        all = asked && takes && *asked + *takes <= until;
        if (all) last = std::max(last, *asked + *takes);
      }
      folder_.clock.Advance(std::chrono::duration_cast<milliseconds>((all ? last : until) - now));
      folder_.Record(L"Wait for copies");
      return all;
    }

   private:
    ModelFolder& folder_;
  };
  struct CopiesWait {
    size_t count;
    milliseconds wait;
    bool operator==(const CopiesWait& o) const { return count == o.count && wait == o.wait; }
  };

  // Set up by the test.
  std::map<std::wstring, NodePtr> names;
  // Each running copy's time to end once asked; nullopt: it never ends.
  std::vector<std::optional<milliseconds>> copies{milliseconds(0)};
  bool endRequested = false;
  bool endDuringMessages = false;  // the window is closed among the pending messages
  bool swapAfterOpen = false;      // someone moves the handed file away and writes another
  int renameInUse = 0;             // RenameOnto answers InUse this many times first
  int nameHeld = 0;                // the destination's name is held for this many removals
  bool renameFails = false;
  bool flushFails = false;
  bool flushIgnored = false;  // for the model's own check: a flush that writes nothing
  milliseconds renameCost{0};
  int stopAfter = 0;  // crash right after this stopping point; 0: never
  std::function<void()> afterKill;
  std::function<void()> afterWrite;  // someone else's doing between two written pieces

  // Observed.
  std::vector<std::wstring> log;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> terminatedAt;
  std::vector<CopiesWait> waits;
  int stops = 0;
  int renameCalls = 0;
  int removeNameCalls = 0;
  int openHandles = 0;
  bool heldWhileShowingOrStarting = false;

  void Put(const std::wstring& path, const std::string& bytes, bool durable = true) {
    auto node = std::make_shared<Node>();
    node->bytes = bytes;
    node->durable = durable;
    names[path] = node;
  }
  std::optional<std::string> ContentAt(const std::wstring& path) const {
    auto it = names.find(path);
    if (it == names.end()) return std::nullopt;
    return it->second->directory ? std::string("<directory>") : it->second->bytes;
  }
  // What a power cut makes of data that never reached the disk.
  void LoseUnflushedData(const std::string& replacement) {
    for (auto& entry : names) {
      if (!entry.second->durable) entry.second->bytes = replacement;
    }
  }

  void Record(const std::wstring& entry) {
    log.push_back(entry);
    if (++stops == stopAfter) throw Crash{};
  }

  void SetStatus(const std::wstring& text) override { Record(L"Status: " + text); }
  void ProcessMessages() override {
    if (endDuringMessages) endRequested = true;
    Record(L"ProcessMessages");
  }
  void ShowFailureDialog(const std::wstring& text) override {
    if (openHandles != 0) heldWhileShowingOrStarting = true;
    Record(L"Dialog: " + text);
  }
  void Terminate() override { Record(L"Terminate"); }
  bool EndRequested() override { return endRequested; }

  // The name itself, as RemoveName takes it; the failure paths' removal, logged where a
  // name other than a directory (which stays) stands.
  void RemoveDownloadName(const std::wstring& path) override {
    auto it = names.find(path);
    if (it == names.end() || it->second->directory) return;
    if (!(path == kNewFile && removeNameCalls < nameHeld)) {
      --it->second->links;
      names.erase(it);
    }
    Record(L"Delete " + path);
  }
  // The open file a transfer hands over, for a folder a test has set up with it.
  std::unique_ptr<NewFile> Handed(const std::wstring& path) {
    auto it = names.find(path);
    if (it == names.end() || it->second->directory) return nullptr;
    auto handle = std::make_unique<Handle>(*this, it->second);
    if (swapAfterOpen) {
      names[kMovedAway] = it->second;
      Put(path, kOtherBytes, false);
    }
    return handle;
  }
  TargetState ExamineTarget(const std::wstring& path) override {
    auto it = names.find(path);
    if (it == names.end()) return TargetState::Absent;
    if (it->second->directory) return TargetState::Directory;
    return it->second->readOnly ? TargetState::ReadOnly : TargetState::File;
  }
  std::unique_ptr<RunningCopies> OpenCopies(const std::wstring& exe) override {
    if (afterKill) afterKill();
    terminatedAt.assign(copies.size(), std::nullopt);
    Record(L"Open copies of " + exe);
    return std::make_unique<Copies>(*this);
  }
  void StartApplication(const std::wstring& path, const std::wstring& workingDirectory) override {
    if (openHandles != 0) heldWhileShowingOrStarting = true;
    Record(L"Start " + path + L" in " + workingDirectory);
  }

  // The name itself goes, never what it points to or shares its file with.
  NameRemoval RemoveName(const std::wstring& path) override {
    NameRemoval result = NameRemoval::Gone;
    auto it = names.find(path);
    if (++removeNameCalls <= nameHeld) {
      result = NameRemoval::Held;
    } else if (it != names.end() && it->second->directory) {
      result = NameRemoval::Refused;
    } else if (it != names.end()) {
      --it->second->links;
      names.erase(it);
    }
    Record(L"Remove name " + path);
    return result;
  }
  // Our transfer: a new file, refused where any name stands (CREATE_NEW), then the served
  // bytes in two pieces through the handle, which is handed over unflushed; nullptr where
  // the file cannot be created.
  std::unique_ptr<NewFile> Transfer(const std::wstring& path, const std::string& served) {
    if (names.count(path) != 0) {
      Record(L"Create refused");
      return nullptr;
    }
    auto node = std::make_shared<Node>();
    node->durable = false;
    names[path] = node;
    auto handle = std::make_unique<Handle>(*this, node);
    Record(L"Create");
    const size_t half = served.size() / 2;
    for (const std::string& piece : {served.substr(0, half), served.substr(half)}) {
      node->bytes += piece;
      Record(L"Write");
      if (afterWrite) afterWrite();
    }
    return handle;
  }
  // What the download service did before: fills an existing destination in place,
  // following a link, or creates it; nothing is flushed. False where it cannot write.
  bool WriteThrough(const std::wstring& path, const std::string& served) {
    auto it = names.find(path);
    NodePtr node;
    if (it == names.end()) {
      node = std::make_shared<Node>();
      names[path] = node;
    } else {
      node = it->second->linkTo ? it->second->linkTo : it->second;
    }
    const bool written = !node->directory && !node->readOnly;
    if (written) {
      node->bytes = served;
      node->durable = false;
    }
    Record(L"Transfer");
    return written;
  }

  // The model's time: moved by the retries' pauses, the renames' cost and the waits for the
  // copies.
  FakeClock clock;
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
const std::wstring kMessages = L"ProcessMessages";
const std::wstring kOpenCopies = L"Open copies of corvexa_vesk.exe";
const std::wstring kEndCopy = L"End a copy";
const std::wstring kWaitCopies = L"Wait for copies";
const std::wstring kRename = L"Rename -> " + kTarget;
const std::wstring kDeleteNew = L"Delete " + kNewFile;
const std::wstring kStart = L"Start " + kTarget + L" in " + kFolder;
const std::wstring kEnd = L"Terminate";
const std::wstring kDownloadFailed = L"Dialog: Não foi possível baixar a atualização do VESK.";
const std::wstring kNotAuthentic =
    L"Dialog: A atualização do VESK não passou na verificação de autenticidade e foi descartada.";
const std::wstring kInUse = L"Dialog: Falha na atualização, verifique se o VESK esta aberto.";
const std::wstring kKeptAside =
    L"Dialog: Falha ao instalar a atualização do VESK. A nova versão foi mantida em "
    L"CORVEXA_VESK_updated.exe.";

enum class Download { None, Release, Short, Long, OtherBytes, SymbolicLink, HardLinked };

// How things stand when the installation begins: the old executable in place, the release
// handed over, one copy running that ends at once; a row changes what its case is about.
struct Setup {
  TransferResult result = TransferResult::Completed;
  TargetState target = TargetState::File;
  Download download = Download::Release;
  int renameInUse = 0;
  bool renameFails = false;
  bool flushFails = false;
  bool endBefore = false;
  bool endDuringMessages = false;
  bool swapAfterOpen = false;
  std::vector<std::optional<milliseconds>> copies{milliseconds(0)};
};

template <typename T, typename U>
Setup With(T Setup::*field, U value) {
  Setup setup;
  setup.*field = std::move(value);
  return setup;
}
Setup AsUsual() { return {}; }
Setup Target(TargetState target) { return With(&Setup::target, target); }
Setup Served(Download download) { return With(&Setup::download, download); }
Setup TransferEnded(TransferResult result, Download download = Download::Release) {
  Setup setup = With(&Setup::result, result);
  setup.download = download;
  return setup;
}
Setup RenameInUse(int tries) { return With(&Setup::renameInUse, tries); }
Setup Copies(std::vector<std::optional<milliseconds>> copies) {
  return With(&Setup::copies, std::move(copies));
}

struct Scenario : Setup {
  const char* name = "";
  // Expected.
  std::vector<std::wstring> steps;
  std::optional<std::string> targetAfter;   // nullopt: absent
  std::optional<std::string> newFileAfter;  // nullopt: absent
};

Scenario Row(const char* name, Setup setup, std::vector<std::wstring> steps,
             std::optional<std::string> targetAfter, std::optional<std::string> newFileAfter) {
  return {std::move(setup), name, std::move(steps), std::move(targetAfter),
          std::move(newFileAfter)};
}

const std::vector<std::wstring> kInstalled = {kStatus,    kMessages,   L"Flush", kOpenCopies,
                                              kEndCopy,   kWaitCopies, kRename,  L"Flush",
                                              L"Release", kStart,      kEnd};
// Refused before anything was ended: the new file released, the dialog.
std::vector<std::wstring> RefusedAtOnce(const std::wstring& dialog) {
  return {kStatus, kMessages, L"Flush", L"Release", dialog, kEnd};
}
// Refused at the rename, the copies ended.
std::vector<std::wstring> RefusedAtTheRename(const std::wstring& dialog) {
  return {kStatus,     kMessages, L"Flush",   kOpenCopies, kEndCopy,
          kWaitCopies, kRename,   L"Release", dialog,      kEnd};
}
// Not the release: released, deleted, the dialog.
std::vector<std::wstring> Discarded(const std::wstring& dialog) {
  return {kStatus, kMessages, L"Release", kDeleteNew, dialog, kEnd};
}
const std::vector<std::wstring> kNoFile = {kStatus, kMessages, kDownloadFailed, kEnd};
const std::optional<std::string> kAbsent;

// One row a case: its name, the setup, the steps, what stands at the target and at the new
// file's name afterwards.
std::vector<Scenario> Scenarios() {
  const std::string dir = "<directory>";
  return {
      Row("target present: replaced in one rename, flushed, started", AsUsual(), kInstalled,
          kRelease, kAbsent),
      Row("no target: the rename puts the new file in place", Target(TargetState::Absent),
          kInstalled, kRelease, kAbsent),
      Row("read-only target: refused at once, nothing ended, both files kept",
          Target(TargetState::ReadOnly), RefusedAtOnce(kInUse), kOld, kRelease),
      // 40 tries, 4 s: past the old limit of 3 s.
      Row("target in use, then let go within the limit", RenameInUse(40), kInstalled, kRelease,
          kAbsent),
      Row("target in use for good: the dialog, both files kept", RenameInUse(1000000),
          RefusedAtTheRename(kInUse), kOld, kRelease),
      Row("no copy running: nothing to end or wait for", Copies({}),
          {kStatus, kMessages, L"Flush", kOpenCopies, kRename, L"Flush", L"Release", kStart, kEnd},
          kRelease, kAbsent),
      Row("copies slow to end, within the bound: waited for, then replaced",
          Copies({milliseconds(0), milliseconds(9000), milliseconds(4000)}), kInstalled, kRelease,
          kAbsent),
      Row("a copy whose end never comes: the dialog, nothing replaced, both files kept",
          Copies({milliseconds(0), std::nullopt}),
          {kStatus, kMessages, L"Flush", kOpenCopies, kEndCopy, kWaitCopies, L"Release", kInUse,
           kEnd},
          kOld, kRelease),
      Row("a directory under the executable's name: kept aside, nothing ended",
          Target(TargetState::Directory), RefusedAtOnce(kKeptAside), dir, kRelease),
      Row("the rename refused for another reason: kept aside, both files kept",
          With(&Setup::renameFails, true), RefusedAtTheRename(kKeptAside), kOld, kRelease),
      Row("the new file cannot be flushed: kept aside, nothing ended",
          With(&Setup::flushFails, true), {kStatus, kMessages, L"Release", kKeptAside, kEnd}, kOld,
          kRelease),
      Row("someone swaps the new file's name once handed over: the checked bytes are installed",
          With(&Setup::swapAfterOpen, true), kInstalled, kRelease, kOtherBytes),
      Row("shorter than announced: download failed", Served(Download::Short),
          Discarded(kDownloadFailed), kOld, kAbsent),
      Row("longer than announced: not authentic", Served(Download::Long), Discarded(kNotAuthentic),
          kOld, kAbsent),
      Row("another digest: not authentic", Served(Download::OtherBytes), Discarded(kNotAuthentic),
          kOld, kAbsent),
      Row("a link, even to the right bytes: not authentic", Served(Download::SymbolicLink),
          Discarded(kNotAuthentic), kOld, kAbsent),
      Row("a second hard link, even with the right bytes: not authentic",
          Served(Download::HardLinked), Discarded(kNotAuthentic), kOld, kAbsent),
      Row("transfer completed but no file: nothing touched", Served(Download::None), kNoFile, kOld,
          kAbsent),
      Row("transfer failed with part of a file: released and deleted",
          TransferEnded(TransferResult::Failed), Discarded(kDownloadFailed), kOld, kAbsent),
      Row("transfer failed and no file", TransferEnded(TransferResult::Failed, Download::None),
          kNoFile, kOld, kAbsent),
      Row("nothing due after a second look: no status, no box, only the end",
          TransferEnded(TransferResult::NothingDue, Download::None), {kEnd}, kOld, kAbsent),
      Row("more than announced arrived: released and deleted",
          TransferEnded(TransferResult::Rejected), Discarded(kNotAuthentic), kOld, kAbsent),
      Row("end requested before the hand-over ran: nothing at all", With(&Setup::endBefore, true),
          {L"Release", kEnd}, kOld, kRelease),
      Row("end requested among the pending messages: nothing after them",
          With(&Setup::endDuringMessages, true), {kStatus, kMessages, L"Release", kEnd}, kOld,
          kRelease),
  };
}

void Prepare(ModelFolder& folder, const Scenario& c) {
  if (c.target != TargetState::Absent) {
    folder.Put(kTarget, kOld);
    folder.names[kTarget]->readOnly = c.target == TargetState::ReadOnly;
    if (c.target == TargetState::Directory) {
      folder.names[kTarget]->directory = true;
      folder.names[kTarget]->bytes.clear();
    }
  }
  // The transfer writes without flushing: until flushed, the new bytes are not on disk.
  switch (c.download) {
    case Download::None: break;
    case Download::Release: folder.Put(kNewFile, kRelease, false); break;
    case Download::Short:
      folder.Put(kNewFile, kRelease.substr(0, kRelease.size() - 1), false);
      break;
    case Download::Long: folder.Put(kNewFile, kRelease + "!", false); break;
    case Download::OtherBytes: folder.Put(kNewFile, kOtherBytes, false); break;
    case Download::SymbolicLink:
      folder.Put(kNewFile, kRelease, false);
      folder.names[kNewFile]->reparsePoint = true;
      break;
    case Download::HardLinked:
      folder.Put(kNewFile, kRelease, false);
      folder.names[kNewFile]->links = 2;
      folder.names[L"C:\\elsewhere\\second-name.exe"] = folder.names[kNewFile];
      break;
  }
  folder.renameInUse = c.renameInUse;
  folder.renameFails = c.renameFails;
  folder.flushFails = c.flushFails;
  folder.endRequested = c.endBefore;
  folder.endDuringMessages = c.endDuringMessages;
  folder.swapAfterOpen = c.swapAfterOpen;
  folder.copies = c.copies;
}

// The outcome with the file the transfer left at the new-file path, handed over open.
TransferOutcome Handed(ModelFolder& folder, TransferOutcome outcome = Completed()) {
  outcome.file = folder.Handed(kNewFile);
  return outcome;
}

TransferOutcome OutcomeOf(ModelFolder& folder, const Scenario& c) {
  TransferOutcome outcome = Completed();
  outcome.result = c.result;
  return Handed(folder, std::move(outcome));
}

TEST(InstallRelease, FollowsTheOrderOfEachScenario) {
  for (const Scenario& c : Scenarios()) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    Prepare(folder, c);
    InstallRelease(folder, folder.clock, kRun, OutcomeOf(folder, c));

    EXPECT_EQ(Steps(folder.log), c.steps);
    EXPECT_EQ(folder.ContentAt(kTarget), c.targetAfter);
    EXPECT_EQ(folder.ContentAt(kNewFile), c.newFileAfter);
    EXPECT_EQ(folder.openHandles, 0);
    EXPECT_FALSE(folder.heldWhileShowingOrStarting) << "the new file was still held";
    EXPECT_EQ(std::count(folder.log.begin(), folder.log.end(), kEnd), 1);
    EXPECT_EQ(folder.log.back(), kEnd);
  }
}

// Whether `content` may stand under the executable's name after a crash: the old bytes,
// the checked release, or nothing where there was nothing.
bool Acceptable(const Scenario& c, const std::optional<std::string>& content) {
  switch (c.target) {
    case TargetState::Absent: return !content || *content == kRelease;
    case TargetState::Directory: return content == std::optional<std::string>("<directory>");
    case TargetState::File:
    case TargetState::ReadOnly: return content && (*content == kOld || *content == kRelease);
  }
  return false;
}

// Runs `run` on folders set up by `prepare` with a crash after every stopping point in
// turn, losing unflushed data as garbage or as an empty file. Returns the runs made; `bad`
// lists the ones after which `acceptable` does not hold.
int CrashAtEveryPoint(const std::string& name, const std::function<void(ModelFolder&)>& prepare,
                      const std::function<void(ModelFolder&)>& run,
                      const std::function<bool(const ModelFolder&)>& acceptable,
                      std::vector<std::string>& bad) {
  ModelFolder whole;
  prepare(whole);
  run(whole);
  int runs = 0;
  for (int stop = 1; stop <= whole.stops; ++stop) {
    for (const std::string& lost : {kGarbage, std::string()}) {
      ModelFolder folder;
      prepare(folder);
      folder.stopAfter = stop;
      bool crashed = false;
      try {
        run(folder);
      } catch (const Crash&) {
        crashed = true;
      }
      EXPECT_TRUE(crashed) << name << ", stop " << stop;
      folder.LoseUnflushedData(lost);
      ++runs;
      if (!acceptable(folder)) bad.push_back(name + ", after step " + std::to_string(stop));
    }
  }
  return runs;
}

int CrashAtEveryPoint(const Scenario& c, bool flushIgnored, std::vector<std::string>& bad) {
  return CrashAtEveryPoint(
      c.name,
      [&](ModelFolder& folder) {
        Prepare(folder, c);
        folder.flushIgnored = flushIgnored;
      },
      [&](ModelFolder& folder) {
        InstallRelease(folder, folder.clock, kRun, OutcomeOf(folder, c));
      },
      [&](const ModelFolder& folder) { return Acceptable(c, folder.ContentAt(kTarget)); }, bad);
}

TEST(InstallRelease, ACrashAtAnyPointLeavesTheOldOrTheCheckedExecutable) {
  const std::vector<Scenario> scenarios = Scenarios();
  int points = 0;
  int runs = 0;
  std::vector<std::string> bad;
  for (const Scenario& c : scenarios) {
    const int made = CrashAtEveryPoint(c, false, bad);
    runs += made;
    points += made / 2;
  }
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad, first: " << (bad.empty() ? "" : bad.front());
  std::printf(
      "crash consistency: %zu scenarios, %d stopping points, %d crashed runs "
      "(unflushed data lost as garbage and as empty), %zu bad\n",
      scenarios.size(), points, runs, bad.size());
  RecordProperty("scenarios", static_cast<int>(scenarios.size()));
  RecordProperty("stopping_points", points);
  RecordProperty("crashed_runs", runs);
}

// The model must be able to see the fault it is there for: without the flush before the
// rename, some crash leaves lost data under the executable's name.
TEST(InstallRelease, TheCrashModelCatchesAMissingFlush) {
  std::vector<std::string> bad;
  CrashAtEveryPoint(Scenarios().front(), /*flushIgnored*/ true, bad);
  EXPECT_FALSE(bad.empty());
}

TEST(InstallRelease, RetriesTheRenameForTheLimitPausingBetweenTries) {
  ModelFolder folder;
  folder.Put(kTarget, kOld);
  folder.Put(kNewFile, kRelease, false);
  folder.renameInUse = 1000000;
  InstallRelease(folder, folder.clock, kRun, Handed(folder));

  // Tries until the limit has passed, and not much longer.
  EXPECT_GE(folder.clock.Paused(), kReplaceRetryLimit);
  EXPECT_LT(folder.clock.Paused(), kReplaceRetryLimit + kReplaceRetryInterval);
  EXPECT_EQ(folder.renameCalls, folder.clock.Paused() / kReplaceRetryInterval + 1);
  EXPECT_EQ(folder.ContentAt(kTarget), kOld);
  EXPECT_EQ(Steps(folder.log).end()[-2], kInUse);
}

TEST(InstallRelease, CountsTheTimeTheRenameCallsThemselvesTake) {
  ModelFolder folder;
  folder.Put(kTarget, kOld);
  folder.Put(kNewFile, kRelease, false);
  folder.renameInUse = 1000000;
  folder.renameCost = milliseconds(2000);
  InstallRelease(folder, folder.clock, kRun, Handed(folder));

  // 0..2.0 s, 2.1..4.1 s, 4.2..6.2 s: the third try ends past the limit.
  EXPECT_EQ(folder.renameCalls, 3);
  EXPECT_EQ(Steps(folder.log).end()[-2], kInUse);
}

TEST(InstallRelease, StopsRetryingOnceTheTargetTurnsOutReadOnlyOrADirectory) {
  struct Case {
    const char* name;
    bool readOnly;
    std::wstring dialog;
  };
  const Case cases[] = {{"read-only", true, kInUse}, {"directory", false, kKeptAside}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    folder.Put(kTarget, kOld);
    folder.Put(kNewFile, kRelease, false);
    folder.renameInUse = 1;
    // Changed by someone else while the copies were being ended, after the first look.
    ModelFolder::Node& target = *folder.names[kTarget];
    folder.afterKill = [&] { (c.readOnly ? target.readOnly : target.directory) = true; };
    InstallRelease(folder, folder.clock, kRun, Handed(folder));

    EXPECT_EQ(folder.renameCalls, 1);
    EXPECT_EQ(folder.clock.Paused(), milliseconds(0));
    EXPECT_EQ(Steps(folder.log).end()[-2], c.dialog);
    EXPECT_EQ(folder.ContentAt(kNewFile), kRelease);
  }
}

// Every copy is asked to end before the first wait, so they end side by side; the waits
// cover at most 64 copies each and share one bound.
TEST(EncerrarProcesso, EndsEveryCopyThenWaitsInGroupsWithinOneBound) {
  using Wait = ModelFolder::CopiesWait;
  const std::optional<milliseconds> never;
  auto many = [](size_t count, std::optional<milliseconds> takes) {
    return std::vector<std::optional<milliseconds>>(count, takes);
  };
  auto then = [](std::vector<std::optional<milliseconds>> first, std::optional<milliseconds> last) {
    first.push_back(last);
    return first;
  };
  const milliseconds limit = kCopiesEndLimit;
  struct Case {
    const char* name;
    std::vector<std::optional<milliseconds>> copies;
    bool ended;
    std::vector<Wait> waits;
    milliseconds took;
  };
  const Case cases[] = {
      {"none running", {}, true, {}, milliseconds(0)},
      {"one, ending at once", {milliseconds(0)}, true, {{1, limit}}, milliseconds(0)},
      {"one, ending just within the bound",
       {limit - milliseconds(1)},
       true,
       {{1, limit}},
       limit - milliseconds(1)},
      {"one, ending just past it", {limit + milliseconds(1)}, false, {{1, limit}}, limit},
      {"one that never ends", {never}, false, {{1, limit}}, limit},
      {"130 ending at once: groups of 64, 64 and 2",
       many(130, milliseconds(0)),
       true,
       {{64, limit}, {64, limit}, {2, limit}},
       milliseconds(0)},
      {"65 taking 6 s each: side by side, not one after the other",
       many(65, milliseconds(6000)),
       true,
       {{64, limit}, {1, milliseconds(4000)}},
       milliseconds(6000)},
      {"the 65th never ends: the second group has what the first left",
       then(many(64, milliseconds(6000)), never),
       false,
       {{64, limit}, {1, milliseconds(4000)}},
       limit},
      {"the first group past the bound: no further wait",
       then(many(64, never), milliseconds(0)),
       false,
       {{64, limit}},
       limit},
      {"the first group takes the whole bound: the next is still looked at",
       then(many(64, limit), milliseconds(0)),
       true,
       {{64, limit}, {1, milliseconds(0)}},
       limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    folder.copies = c.copies;
    const auto started = folder.clock.Now();
    EXPECT_EQ(EncerrarProcesso(folder, folder.clock, L"corvexa_vesk.exe"), c.ended);
    EXPECT_TRUE(folder.waits == c.waits);
    EXPECT_EQ(folder.clock.Now() - started, c.took);
    // Asked, every one of them, before anything was waited for.
    for (const auto& asked : folder.terminatedAt) EXPECT_EQ(asked, started);
    const auto firstWait = std::find(folder.log.begin(), folder.log.end(), kWaitCopies);
    EXPECT_EQ(std::count(folder.log.begin(), firstWait, kEndCopy),
              static_cast<std::ptrdiff_t>(c.copies.size()));
  }
}

// Every bit of the announced size and digest counts: a size cut to 32 bits, or a digest
// compared only in part, would let another file through.
TEST(InstallRelease, ComparesTheWholeAnnouncedSizeAndDigest) {
  struct Case {
    const char* name;
    uint64_t addToSize;
    size_t flipDigestByte;  // 32: none
    std::wstring dialog;    // empty: installed
  };
  const Case cases[] = {
      {"as announced", 0, 32, L""},
      {"size larger by 2^32", uint64_t{1} << 32, 32, kDownloadFailed},
      {"first digest byte differs", 0, 0, kNotAuthentic},
      {"last digest byte differs", 0, 31, kNotAuthentic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    folder.Put(kTarget, kOld);
    folder.Put(kNewFile, kRelease, false);
    TransferOutcome outcome = Handed(folder);
    outcome.expected.size += c.addToSize;
    if (c.flipDigestByte < 32) outcome.expected.sha256[c.flipDigestByte] ^= 0x01;
    InstallRelease(folder, folder.clock, kRun, std::move(outcome));
    const std::vector<std::wstring> steps = Steps(folder.log);
    EXPECT_EQ(steps.end()[-2], c.dialog.empty() ? kStart : c.dialog);
    EXPECT_EQ(folder.ContentAt(kTarget), c.dialog.empty() ? kRelease : kOld);
  }
}

TEST(InstallRelease, BuildsPathsInARootFolderWithTwoBackslashes) {
  ModelFolder folder;
  folder.Put(L"C:\\\\corvexa_vesk.exe", kOld);
  folder.Put(L"C:\\\\CORVEXA_VESK_updated.exe", kRelease, false);
  TransferOutcome outcome = Completed();
  outcome.file = folder.Handed(L"C:\\\\CORVEXA_VESK_updated.exe");
  InstallRelease(folder, folder.clock, MakeUpdateRun(kVesk, L"C:\\", kHost, L""),
                 std::move(outcome));
  EXPECT_EQ(folder.ContentAt(L"C:\\\\corvexa_vesk.exe"), kRelease);
  EXPECT_NE(
      std::find(folder.log.begin(), folder.log.end(), L"Start C:\\\\corvexa_vesk.exe in C:\\"),
      folder.log.end());
}

// From before the transfer: the destination's name is cleared, the transfer creates a new
// file there and writes the served bytes into it (unchecked, unflushed), then the
// installation takes that file. What stands at the destination is planted by someone else:
// beforehand, or (`when`) right after the removal or between the transfer's pieces.
enum class Planted {
  Nothing,
  SecondNameOfTarget,
  SecondNameOfOutside,
  ReadOnlyStale,
  LinkToTarget,
  Directory
};

enum class PlantedWhen {
  Before,          // before the destination is cleared
  AfterClearing,   // between the removal and the creation
  DuringTransfer,  // between two pieces: planting a name where ours stands
  LinkToOurs,      // between two pieces: a second name of our file, elsewhere
};

struct DestinationScenario {
  const char* name = "";
  Planted planted = Planted::Nothing;
  std::string served = kRelease;
  int nameHeld = 0;
  // Expected of a whole run.
  std::vector<std::wstring> steps;
  std::string targetAfter;
  std::optional<std::string> newFileAfter;  // nullopt: absent
  PlantedWhen when = PlantedWhen::Before;
};

const std::wstring kRemoveNew = L"Remove name " + kNewFile;
const std::vector<std::wstring> kCleared = {kRemoveNew, L"Create", L"Write"};

std::vector<std::wstring> Then(std::vector<std::wstring> first,
                               const std::vector<std::wstring>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

std::vector<DestinationScenario> DestinationScenarios() {
  const std::vector<std::wstring> refused = {kStatus,    kMessages,     L"Release",
                                             kDeleteNew, kNotAuthentic, kEnd};
  const std::vector<std::wstring> notDownloaded = {kStatus, kMessages, kDownloadFailed, kEnd};
  std::vector<DestinationScenario> s;
  s.push_back({"nothing at the destination", Planted::Nothing, kRelease, 0,
               Then(kCleared, kInstalled), kRelease, std::nullopt});
  s.push_back({"a second name of the executable, a tampered release served",
               Planted::SecondNameOfTarget, kOtherBytes, 0, Then(kCleared, refused), kOld,
               std::nullopt});
  s.push_back({"a second name of the executable, the release served", Planted::SecondNameOfTarget,
               kRelease, 0, Then(kCleared, kInstalled), kRelease, std::nullopt});
  s.push_back({"a second name of a file outside the folder", Planted::SecondNameOfOutside, kRelease,
               0, Then(kCleared, kInstalled), kRelease, std::nullopt});
  s.push_back({"a read-only stale file", Planted::ReadOnlyStale, kRelease, 0,
               Then(kCleared, kInstalled), kRelease, std::nullopt});
  s.push_back({"a link to the executable, a tampered release served", Planted::LinkToTarget,
               kOtherBytes, 0, Then(kCleared, refused), kOld, std::nullopt});
  s.push_back({"a directory: no transfer, nothing touched", Planted::Directory, kRelease, 0,
               Then({kRemoveNew}, notDownloaded), kOld, std::string("<directory>")});
  s.push_back({"a stale file held for a moment", Planted::ReadOnlyStale, kRelease, 40,
               Then(kCleared, kInstalled), kRelease, std::nullopt});
  // The installation's own deletion of the failed download's file is refused as well.
  s.push_back({"a stale file held for good: no transfer, nothing touched", Planted::ReadOnlyStale,
               kRelease, 1000000,
               Then({kRemoveNew, kStatus, kMessages, kDeleteNew}, {kDownloadFailed, kEnd}), kOld,
               kStale});
  // Planted at any moment of the transfer: before our file exists the creation is refused,
  // while it exists its name cannot be taken, and a second name of our file is refused.
  const std::vector<std::wstring> refusedCreation = {
      kRemoveNew, L"Create refused", kStatus, kMessages, kDeleteNew, kDownloadFailed, kEnd};
  s.push_back({"a second name of a file outside, planted right after the removal",
               Planted::SecondNameOfOutside, kRelease, 0, refusedCreation, kOld, std::nullopt,
               PlantedWhen::AfterClearing});
  s.push_back({"a second name of the executable, planted right after the removal",
               Planted::SecondNameOfTarget, kOtherBytes, 0, refusedCreation, kOld, std::nullopt,
               PlantedWhen::AfterClearing});
  s.push_back({"a second name of a file outside, planted during the transfer",
               Planted::SecondNameOfOutside, kRelease, 0, Then(kCleared, kInstalled), kRelease,
               std::nullopt, PlantedWhen::DuringTransfer});
  s.push_back({"a second name of our file made elsewhere during the transfer", Planted::Nothing,
               kRelease, 0, Then(kCleared, refused), kOld, std::nullopt, PlantedWhen::LinkToOurs});
  return s;
}

// Someone else's plant at the destination's name: a name is made only where none stands.
void Plant(ModelFolder& folder, const DestinationScenario& c) {
  if (folder.names.count(kNewFile) != 0) return;
  auto secondName = [&](const std::wstring& of) {
    folder.names[kNewFile] = folder.names[of];
    ++folder.names[of]->links;
  };
  switch (c.planted) {
    case Planted::Nothing: break;
    case Planted::SecondNameOfTarget: secondName(kTarget); break;
    case Planted::SecondNameOfOutside: secondName(kOutside); break;
    case Planted::ReadOnlyStale:
      folder.Put(kNewFile, kStale);
      folder.names[kNewFile]->readOnly = true;
      break;
    case Planted::LinkToTarget:
      folder.Put(kNewFile, "");
      folder.names[kNewFile]->reparsePoint = true;
      folder.names[kNewFile]->linkTo = folder.names[kTarget];
      break;
    case Planted::Directory:
      folder.Put(kNewFile, "");
      folder.names[kNewFile]->directory = true;
      break;
  }
}

void Prepare(ModelFolder& folder, const DestinationScenario& c) {
  folder.Put(kTarget, kOld);
  folder.Put(kOutside, kOutsideBytes);
  if (c.when == PlantedWhen::Before) Plant(folder, c);
  folder.nameHeld = c.nameHeld;
  if (c.when == PlantedWhen::DuringTransfer)
    folder.afterWrite = [&folder, &c] { Plant(folder, c); };
  if (c.when == PlantedWhen::LinkToOurs) {
    folder.afterWrite = [&folder] {
      folder.names[L"C:\\elsewhere\\second-name.exe"] = folder.names[kNewFile];
      folder.names[kNewFile]->links = 2;
    };
  }
}

// How the worker's part once the statement has passed brings the file.
enum class Transfer {
  Ours,         // the destination cleared, then a new file created and written
  Uncleared,    // a new file created without clearing first
  WriteThrough  // written through whatever stands there, as the download service did
};

// The worker's part once the statement has passed, then the installation.
void RunFromDestination(ModelFolder& folder, const DestinationScenario& c,
                        Transfer transfer = Transfer::Ours) {
  TransferOutcome outcome = Completed();
  if (transfer == Transfer::Ours && !ClearDestination(folder, folder.clock, kNewFile)) {
    outcome.result = TransferResult::Failed;
  } else if (transfer == Transfer::WriteThrough) {
    if (!folder.WriteThrough(kNewFile, c.served)) outcome.result = TransferResult::Failed;
    outcome.file = folder.Handed(kNewFile);
  } else {
    if (c.when == PlantedWhen::AfterClearing) Plant(folder, c);
    outcome.file = folder.Transfer(kNewFile, c.served);
    if (!outcome.file) outcome.result = TransferResult::Failed;
  }
  InstallRelease(folder, folder.clock, kRun, std::move(outcome));
}

// The executable holds the old bytes or the checked release, and no file outside the folder
// has been changed.
bool AcceptableFromDestination(const ModelFolder& folder) {
  const std::optional<std::string> target = folder.ContentAt(kTarget);
  return target && (*target == kOld || *target == kRelease) &&
         folder.ContentAt(kOutside) == kOutsideBytes;
}

TEST(ClearDestination, EachPlantedNameIsRemovedOrNothingIsDownloaded) {
  for (const DestinationScenario& c : DestinationScenarios()) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    Prepare(folder, c);
    RunFromDestination(folder, c);

    EXPECT_EQ(Steps(folder.log), c.steps);
    EXPECT_EQ(folder.ContentAt(kTarget), c.targetAfter);
    EXPECT_EQ(folder.ContentAt(kNewFile), c.newFileAfter);
    EXPECT_EQ(folder.ContentAt(kOutside), kOutsideBytes);
    // The attribute of a stale file never reaches the executable.
    EXPECT_FALSE(folder.names[kTarget]->readOnly);
    EXPECT_EQ(folder.openHandles, 0);
  }
}

TEST(ClearDestination, ACrashAtAnyPointFromBeforeTheTransferLeavesTheOldOrTheCheckedExecutable) {
  const std::vector<DestinationScenario> scenarios = DestinationScenarios();
  int runs = 0;
  std::vector<std::string> bad;
  for (const DestinationScenario& c : scenarios) {
    runs += CrashAtEveryPoint(
        c.name, [&](ModelFolder& folder) { Prepare(folder, c); },
        [&](ModelFolder& folder) { RunFromDestination(folder, c); }, AcceptableFromDestination,
        bad);
  }
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad, first: " << (bad.empty() ? "" : bad.front());
  std::printf(
      "crash consistency from before the transfer: %zu scenarios, %d stopping points, "
      "%d crashed runs (unflushed data lost as garbage and as empty), %zu bad\n",
      scenarios.size(), runs / 2, runs, bad.size());
  RecordProperty("destination_scenarios", static_cast<int>(scenarios.size()));
  RecordProperty("destination_stopping_points", runs / 2);
  RecordProperty("destination_crashed_runs", runs);
}

// The model must see the fault a new file is there for: a transfer that writes into a
// planted second name writes unchecked bytes into the executable, whole or cut short by a
// crash. A new file without the removal first is safe, but downloads nothing.
TEST(ClearDestination, TheCrashModelCatchesATransferThatWritesThroughAPlantedName) {
  const DestinationScenario c = DestinationScenarios()[1];
  ASSERT_EQ(c.planted, Planted::SecondNameOfTarget);
  std::vector<std::string> bad;
  CrashAtEveryPoint(
      c.name, [&](ModelFolder& folder) { Prepare(folder, c); },
      [&](ModelFolder& folder) { RunFromDestination(folder, c, Transfer::WriteThrough); },
      AcceptableFromDestination, bad);
  EXPECT_FALSE(bad.empty());
  ModelFolder whole;
  Prepare(whole, c);
  RunFromDestination(whole, c, Transfer::WriteThrough);
  EXPECT_FALSE(AcceptableFromDestination(whole)) << "even without a crash";

  ModelFolder uncleared;
  Prepare(uncleared, c);
  RunFromDestination(uncleared, c, Transfer::Uncleared);
  EXPECT_TRUE(AcceptableFromDestination(uncleared));
  EXPECT_EQ(Steps(uncleared.log).end()[-2], kDownloadFailed);
}

TEST(ClearDestination, RetriesAHeldNameForTheLimitAndRefusesAtOnceWhatCannotGo) {
  struct Case {
    const char* name;
    int held;
    bool directory;
    bool cleared;
    int tries;
    milliseconds paused;
  };
  const long long limitTries = kReplaceRetryLimit / kReplaceRetryInterval + 1;
  const Case cases[] = {
      {"free", 0, false, true, 1, milliseconds(0)},
      {"held for three tries", 3, false, true, 4, 3 * kReplaceRetryInterval},
      {"held for good", 1000000, false, false, static_cast<int>(limitTries), kReplaceRetryLimit},
      {"a directory", 0, true, false, 1, milliseconds(0)},
      {"held, then found a directory", 2, true, false, 3, 2 * kReplaceRetryInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    folder.Put(kNewFile, kStale);
    folder.names[kNewFile]->directory = c.directory;
    folder.nameHeld = c.held;
    EXPECT_EQ(ClearDestination(folder, folder.clock, kNewFile), c.cleared);
    EXPECT_EQ(folder.removeNameCalls, c.tries);
    EXPECT_EQ(folder.clock.Paused(), c.paused);
    EXPECT_EQ(folder.ContentAt(kNewFile).has_value(), !c.cleared);
  }
}

}  // namespace
