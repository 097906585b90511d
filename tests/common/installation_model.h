#pragma once
// The installation model the installation, destination and running copies tests share:
// tests/unit/installation_test.cpp, destination_test.cpp and running_copies_test.cpp.
// A folder of named file objects, the host and process table the installation calls, and
// a crash at any chosen step; the paths, bytes and log entries the rows name.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_digest.h"
#include "update/destination.h"
#include "update/installation.h"
#include "update/running_copies.h"
#include "update/update_run.h"

inline const std::wstring kFolder = L"C:\\Apps\\Corvexa";
inline const std::wstring kTarget = L"C:\\Apps\\Corvexa\\corvexa_vesk.exe";
inline const std::wstring kNewFile = L"C:\\Apps\\Corvexa\\CORVEXA_VESK_updated.exe";
inline const std::wstring kMovedAway = L"C:\\Apps\\Corvexa\\moved-away.exe";
inline const std::wstring kOutside = L"C:\\Users\\Public\\report.xls";

inline const TAplicativo kVesk{L"VESK", L"corvexa_vesk.exe", L"CORVEXA_VESK_updated.exe"};
inline const char kHost[] = "atualizacoes.corvexa.com.br";
inline const UpdateRun kRun = MakeUpdateRun(kVesk, kFolder, kHost, L"");

inline const std::string kOld = "MZ old application";
inline const std::string kRelease = "MZ the new release";
inline const std::string kOtherBytes = "MZ the new releasE";  // same size, other digest
inline const std::string kGarbage = "\x01\x02 lost data";
inline const std::string kOutsideBytes = "a file outside the folder";
inline const std::string kStale = "MZ left by an earlier run";

inline TransferOutcome Completed() {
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
    bool WaitForAll(size_t first, size_t count, std::chrono::milliseconds wait) override {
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
      folder_.clock.Advance(
          std::chrono::duration_cast<std::chrono::milliseconds>((all ? last : until) - now));
      folder_.Record(L"Wait for copies");
      return all;
    }

   private:
    ModelFolder& folder_;
  };
  struct CopiesWait {
    size_t count;
    std::chrono::milliseconds wait;
    bool operator==(const CopiesWait& o) const { return count == o.count && wait == o.wait; }
  };

  // Set up by the test.
  std::map<std::wstring, NodePtr> names;
  // Each running copy's time to end once asked; nullopt: it never ends.
  std::vector<std::optional<std::chrono::milliseconds>> copies{std::chrono::milliseconds(0)};
  bool endRequested = false;
  bool endDuringMessages = false;  // the window is closed among the pending messages
  bool swapAfterOpen = false;      // someone moves the handed file away and writes another
  int renameInUse = 0;             // RenameOnto answers InUse this many times first
  int nameHeld = 0;                // the destination's name is held for this many removals
  bool renameFails = false;
  bool flushFails = false;
  bool flushIgnored = false;  // for the model's own check: a flush that writes nothing
  std::chrono::milliseconds renameCost{0};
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
inline std::vector<std::wstring> Steps(const std::vector<std::wstring>& log) {
  std::vector<std::wstring> steps;
  for (const auto& entry : log) {
    if (steps.empty() || steps.back() != entry) steps.push_back(entry);
  }
  return steps;
}

inline const std::wstring kStatus = L"Status: Atualizando a aplicação";
inline const std::wstring kMessages = L"ProcessMessages";
inline const std::wstring kOpenCopies = L"Open copies of corvexa_vesk.exe";
inline const std::wstring kEndCopy = L"End a copy";
inline const std::wstring kWaitCopies = L"Wait for copies";
inline const std::wstring kRename = L"Rename -> " + kTarget;
inline const std::wstring kDeleteNew = L"Delete " + kNewFile;
inline const std::wstring kStart = L"Start " + kTarget + L" in " + kFolder;
inline const std::wstring kEnd = L"Terminate";
inline const std::wstring kDownloadFailed =
    L"Dialog: Não foi possível baixar a atualização do VESK.";
inline const std::wstring kNotAuthentic =
    L"Dialog: A atualização do VESK não passou na verificação de autenticidade e foi descartada.";
inline const std::wstring kInUse =
    L"Dialog: Falha na atualização, verifique se o VESK esta aberto.";
inline const std::wstring kKeptAside =
    L"Dialog: Falha ao instalar a atualização do VESK. A nova versão foi mantida em "
    L"CORVEXA_VESK_updated.exe.";
// The installation whole: flushed, the copies ended, renamed into place, started.
inline const std::vector<std::wstring> kInstalled = {kStatus,    kMessages,   L"Flush", kOpenCopies,
                                                     kEndCopy,   kWaitCopies, kRename,  L"Flush",
                                                     L"Release", kStart,      kEnd};

// Runs `run` on folders set up by `prepare` with a crash after every stopping point in
// turn, losing unflushed data as garbage or as an empty file. Returns the runs made; `bad`
// lists the ones after which `acceptable` does not hold.
inline int CrashAtEveryPoint(const std::string& name,
                             const std::function<void(ModelFolder&)>& prepare,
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
