// Tests of src/update/destination.cpp: the download's name cleared before the transfer, on
// the installation model (tests/common/installation_model.h), whole and crashed at every step.
#include "update/destination.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "installation_model.h"

namespace {

using std::chrono::milliseconds;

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
