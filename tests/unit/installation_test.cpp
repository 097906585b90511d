// Tests of src/update/installation.cpp: the installation, step by step and crashed at every
// step, on the installation model (tests/common/installation_model.h).
#include "update/installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installation_model.h"

namespace {

using std::chrono::milliseconds;

// How Prepare leaves the new file: None puts nothing, Release puts the release bytes unflushed,
// Short drops its last byte, Long appends one '!', OtherBytes puts kOtherBytes, SymbolicLink marks
// the node a reparse point, and HardLinked gives the node a link count of 2 and a second name.
enum class Download { None, Release, Short, Long, OtherBytes, SymbolicLink, HardLinked };

// How things stand when the installation begins: the old executable in place, the release
// handed over, one copy running that ends at once; a row changes what its case is about.
struct Setup {
  // Copied into the outcome by OutcomeOf; rows change it through TransferEnded to Failed,
  // NothingDue or Rejected.
  TransferResult result = TransferResult::Completed;
  // What Prepare puts under kTarget: the old bytes for File and ReadOnly, a directory with its
  // bytes cleared for Directory, nothing for Absent.
  TargetState target = TargetState::File;
  Download download = Download::Release;
  // Copied to folder.renameInUse; the rows use 40 for a target let go within the limit and 1000000
  // for one that stays in use.
  int renameInUse = 0;
  bool renameFails = false;
  bool flushFails = false;
  // Becomes folder.endRequested, so the end is already asked for when InstallRelease starts.
  bool endBefore = false;
  bool endDuringMessages = false;
  bool swapAfterOpen = false;
  // One entry per running copy, copied to folder.copies: the default is a single copy that ends at
  // 0 ms, nullopt stands for a copy whose end never comes, and an empty vector means no copy runs.
  std::vector<std::optional<milliseconds>> copies{milliseconds(0)};
};

// Starts from the default Setup and overrides one field through a pointer to member, so each
// helper below differs from the usual case in exactly the field it names.
template <typename T, typename U>
Setup With(T Setup::*field, U value) {
  Setup setup;
  setup.*field = std::move(value);
  return setup;
}
Setup AsUsual() { return {}; }
Setup Target(TargetState target) { return With(&Setup::target, target); }
Setup Served(Download download) { return With(&Setup::download, download); }
// Sets both fields because a failed or refused transfer may leave part of a file or none at all.
Setup TransferEnded(TransferResult result, Download download = Download::Release) {
  Setup setup = With(&Setup::result, result);
  setup.download = download;
  return setup;
}
Setup RenameInUse(int tries) { return With(&Setup::renameInUse, tries); }
Setup Copies(std::vector<std::optional<milliseconds>> copies) {
  return With(&Setup::copies, std::move(copies));
}

// Deriving from Setup lets Row brace-initialise a Scenario with the setup as its base, followed by
// the expected name, steps and contents.
struct Scenario : Setup {
  const char* name = "";
  // Expected.
  std::vector<std::wstring> steps;
  std::optional<std::string> targetAfter;   // nullopt: absent
  std::optional<std::string> newFileAfter;  // nullopt: absent
};

// The brace list follows the aggregate's order: the Setup base first, then name, steps,
// targetAfter and newFileAfter as declared.
Scenario Row(const char* name, Setup setup, std::vector<std::wstring> steps,
             std::optional<std::string> targetAfter, std::optional<std::string> newFileAfter) {
  return {std::move(setup), name, std::move(steps), std::move(targetAfter),
          std::move(newFileAfter)};
}

// Refused before anything was ended: the new file released, the dialog.
std::vector<std::wstring> RefusedAtOnce(const std::wstring& dialog) {
  // No kOpenCopies or kEndCopy in this list: the refusal comes after the flush but before any copy
  // is opened or ended.
  return {kStatus, kMessages, L"Flush", L"Release", dialog, kEnd};
}
// Refused at the rename, the copies ended.
std::vector<std::wstring> RefusedAtTheRename(const std::wstring& dialog) {
  // Unlike RefusedAtOnce, the copies are opened, ended and waited for and the rename is tried
  // before the new file is released and the dialog shown.
  return {kStatus,     kMessages, L"Flush",   kOpenCopies, kEndCopy,
          kWaitCopies, kRename,   L"Release", dialog,      kEnd};
}
// Not the release: released, deleted, the dialog.
std::vector<std::wstring> Discarded(const std::wstring& dialog) {
  // No flush and no copies: the handed-over file is released and then deleted before the dialog.
  return {kStatus, kMessages, L"Release", kDeleteNew, dialog, kEnd};
}
// With no file handed over there is nothing to release or delete, only the failed-download dialog.
const std::vector<std::wstring> kNoFile = {kStatus, kMessages, kDownloadFailed, kEnd};
// nullopt: the row expects nothing under that name afterwards.
const std::optional<std::string> kAbsent;

// One row a case: its name, the setup, the steps, what stands at the target and at the new
// file's name afterwards.
std::vector<Scenario> Scenarios() {
  // What ContentAt is expected to report where a directory stands; Acceptable compares with the
  // same literal.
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

// Builds the folder for one row: the target first, then the unflushed new file (the false passed
// to Put), then the fault switches copied over one for one.
void Prepare(ModelFolder& folder, const Scenario& c) {
  if (c.target != TargetState::Absent) {
    folder.Put(kTarget, kOld);
    folder.names[kTarget]->readOnly = c.target == TargetState::ReadOnly;
    if (c.target == TargetState::Directory) {
      folder.names[kTarget]->directory = true;
      // A directory carries no old bytes, so nothing of kOld remains at that name.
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
      // The second name refers to the same node as kNewFile, so the one file is reachable under
      // two names, matching its link count of 2.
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
  // Opened only after Prepare has put the file, so the handle refers to what the row's download
  // left; the test later expects no handle left open.
  outcome.file = folder.Handed(kNewFile);
  return outcome;
}

// Keeps everything Completed() provides, including the expected size and digest, and overrides
// only the transfer result before attaching the file.
TransferOutcome OutcomeOf(ModelFolder& folder, const Scenario& c) {
  TransferOutcome outcome = Completed();
  outcome.result = c.result;
  return Handed(folder, std::move(outcome));
}

// Each row runs on a fresh folder, and the checks go beyond the step list: the contents at both
// names, no open handle, the new file not held while a dialog showed or the program started, and
// exactly one kEnd, logged last.
TEST(InstallRelease, FollowsTheOrderOfEachScenario) {
  for (const Scenario& c : Scenarios()) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    Prepare(folder, c);
    // OutcomeOf must run after Prepare, or there would be no file under kNewFile to hand over.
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
  // The old bytes or the checked release may stand where a file was; where there was nothing,
  // nothing or the release; where a directory was, only that directory.
  switch (c.target) {
    case TargetState::Absent: return !content || *content == kRelease;
    case TargetState::Directory: return content == std::optional<std::string>("<directory>");
    case TargetState::File:
    case TargetState::ReadOnly: return content && (*content == kOld || *content == kRelease);
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

// The model's crash at every step (installation_model.h), on one row.
using ::CrashAtEveryPoint;
// Hands the model three steps: set up the row (with flushIgnored as given), run the installation,
// and judge the content left at the target; failures are appended to bad and the count of crashed
// runs is returned.
int CrashAtEveryPoint(const Scenario& c, bool flushIgnored, std::vector<std::string>& bad) {
  return CrashAtEveryPoint(
      c.name,
      [&](ModelFolder& folder) {
        Prepare(folder, c);
        // Set to true only by TheCrashModelCatchesAMissingFlush.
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
    // Each stopping point is crashed twice, once with unflushed data lost as garbage and once as
    // empty, so 14 runs for a row count as 7 points.
    points += made / 2;
  }
  // Reports how many crashes left an unacceptable target and the first of them.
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
  // Only the first row, the usual replacement over an existing target, is needed to show the model
  // reports lost data.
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
  // One try before any pause and one after each pause: with zero rename cost, 40 intervals paused
  // means 41 calls.
  EXPECT_EQ(folder.renameCalls, folder.clock.Paused() / kReplaceRetryInterval + 1);
  EXPECT_EQ(folder.ContentAt(kTarget), kOld);
  // The step before kEnd is the dialog, so the installation ends by showing it rather than
  // starting anything.
  EXPECT_EQ(Steps(folder.log).end()[-2], kInUse);
}

TEST(InstallRelease, CountsTheTimeTheRenameCallsThemselvesTake) {
  ModelFolder folder;
  folder.Put(kTarget, kOld);
  folder.Put(kNewFile, kRelease, false);
  folder.renameInUse = 1000000;
  // Each rename call advances the model clock by 2000 ms, so the time spent inside the calls
  // counts towards the limit, not just the pauses.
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
    // The first try is refused as in use, so a second try would follow if the changed target were
    // not noticed.
    folder.renameInUse = 1;
    // Changed by someone else while the copies were being ended, after the first look.
    ModelFolder::Node& target = *folder.names[kTarget];
    // Captures the node by reference and turns it read-only or into a directory once the copies
    // are ended, after the first look at the target.
    folder.afterKill = [&] { (c.readOnly ? target.readOnly : target.directory) = true; };
    InstallRelease(folder, folder.clock, kRun, Handed(folder));

    EXPECT_EQ(folder.renameCalls, 1);
    // No pause at all: the retry loop stops on the first refusal instead of waiting.
    EXPECT_EQ(folder.clock.Paused(), milliseconds(0));
    EXPECT_EQ(Steps(folder.log).end()[-2], c.dialog);
    // The new file is kept under its own name in both cases.
    EXPECT_EQ(folder.ContentAt(kNewFile), kRelease);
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
    // Adding 2^32 leaves the low 32 bits unchanged, so only a comparison of the full 64-bit size
    // tells this apart and reports the failed download.
    outcome.expected.size += c.addToSize;
    // Flips the lowest bit of one byte; byte 0 and byte 31 test both ends of the 32-byte digest.
    if (c.flipDigestByte < 32) outcome.expected.sha256[c.flipDigestByte] ^= 0x01;
    InstallRelease(folder, folder.clock, kRun, std::move(outcome));
    const std::vector<std::wstring> steps = Steps(folder.log);
    // With no dialog expected, the step before kEnd must be the start of the installed program.
    EXPECT_EQ(steps.end()[-2], c.dialog.empty() ? kStart : c.dialog);
    EXPECT_EQ(folder.ContentAt(kTarget), c.dialog.empty() ? kRelease : kOld);
  }
}

TEST(InstallRelease, BuildsPathsInARootFolderWithTwoBackslashes) {
  ModelFolder folder;
  // Under a root folder JoinPath keeps the root's backslash and adds one, giving these
  // doubled-backslash names (see paths_test.cpp).
  folder.Put(L"C:\\\\corvexa_vesk.exe", kOld);
  folder.Put(L"C:\\\\CORVEXA_VESK_updated.exe", kRelease, false);
  TransferOutcome outcome = Completed();
  outcome.file = folder.Handed(L"C:\\\\CORVEXA_VESK_updated.exe");
  InstallRelease(folder, folder.clock, MakeUpdateRun(kVesk, L"C:\\", kHost, L""),
                      std::move(outcome));
  EXPECT_EQ(folder.ContentAt(L"C:\\\\corvexa_vesk.exe"), kRelease);
  // The started path carries the doubled backslash while the working folder is the root as given.
  EXPECT_NE(
      std::find(folder.log.begin(), folder.log.end(), L"Start C:\\\\corvexa_vesk.exe in C:\\"),
      folder.log.end());
}

}  // namespace
