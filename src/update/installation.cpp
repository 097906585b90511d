#include "update/installation.h"

#include "base/paths.h"
#include "base/texts.h"

std::wstring DownloadFailedBoxText(const TAplicativo& app, const std::wstring& detail) {
  return detail.empty() ? DownloadFailedText(app.Nome)
                        : DownloadFailedText(app.Nome) + L"\n" + detail;
}

namespace {

enum class Verdict { Passed, DownloadFailed, NotAuthentic };

// The size is the handle's, the digest that of the bytes as they were written through it,
// and the same handle will move the file: what is checked is what gets installed.
Verdict Check(NewFile& file, const ExpectedFile& expected) {
  // Through a link or a second name the bytes could be changed from elsewhere.
  if (!file.IsPlainFile()) return Verdict::NotAuthentic;
  const std::optional<uint64_t> size = file.Size();
  if (!size || *size < expected.size) return Verdict::DownloadFailed;
  if (*size > expected.size) return Verdict::NotAuthentic;
  const std::optional<Sha256Digest> digest = file.Sha256();
  if (!digest) return Verdict::DownloadFailed;
  return *digest == expected.sha256 ? Verdict::Passed : Verdict::NotAuthentic;
}

enum class Replacement { Replaced, InUse, Refused };

Replacement Replace(InstallHost& host, MonotonicClock& clock, NewFile& file,
                    const std::wstring& target) {
  const std::optional<Replacement> done = WhileHeld(clock, [&]() -> std::optional<Replacement> {
    switch (file.RenameOnto(target)) {
      case RenameResult::Done: return Replacement::Replaced;
      case RenameResult::Failed: return Replacement::Refused;
      case RenameResult::InUse: break;
    }
    // Windows refuses access to a read-only file or a directory just as to one in use;
    // waiting does not help those.
    switch (host.ExamineTarget(target)) {
      case TargetState::ReadOnly: return Replacement::InUse;
      case TargetState::Directory: return Replacement::Refused;
      case TargetState::Absent:
      case TargetState::File: break;
    }
    return std::nullopt;
  });
  return done.value_or(Replacement::InUse);
}

// From the paths to the start of the application; the caller requests the end of the
// program afterwards, whatever happened.
void Install(InstallHost& host, MonotonicClock& clock, const UpdateRun& run,
             TransferOutcome outcome) {
  const TAplicativo& app = run.app;
  const std::wstring& target = run.exe;
  const std::wstring& newFile = run.download;
  std::unique_ptr<NewFile> file = std::move(outcome.file);

  if (outcome.result != TransferResult::Completed) {
    // A failed transfer may still have left a file (part of the release, an earlier run's
    // leftover): never keep it.
    file.reset();
    host.RemoveDownloadName(newFile);
    host.ShowFailureDialog(outcome.result == TransferResult::Rejected
                               ? NotAuthenticText(app.Nome)
                               : DownloadFailedBoxText(app, outcome.detail));
    return;
  }

  // No file handed over is no download.
  const Verdict verdict = file ? Check(*file, outcome.expected) : Verdict::DownloadFailed;
  if (verdict != Verdict::Passed) {
    file.reset();
    host.RemoveDownloadName(newFile);
    host.ShowFailureDialog(verdict == Verdict::NotAuthentic ? NotAuthenticText(app.Nome)
                                                            : DownloadFailedText(app.Nome));
    return;
  }
  // The download was written without a flush: after a power cut the rename could survive
  // without the data.
  if (!file->Flush()) {
    file.reset();
    host.ShowFailureDialog(KeptAsideText(app.Nome, app.UpdatedExe));
    return;
  }

  // Refused before anything is ended: these will not be replaced however long we try.
  const TargetState before = host.ExamineTarget(target);
  if (before == TargetState::ReadOnly || before == TargetState::Directory) {
    file.reset();
    host.ShowFailureDialog(before == TargetState::ReadOnly
                               ? InUseText(app.Nome)
                               : KeptAsideText(app.Nome, app.UpdatedExe));
    return;
  }

  // A copy that has not ended still holds its image: the rename could not succeed, and
  // retrying it would only spend the time the copy is taking.
  if (!EncerrarProcesso(host, clock, app.Exe)) {
    file.reset();
    host.ShowFailureDialog(InUseText(app.Nome));
    return;
  }

  const Replacement replacement = Replace(host, clock, *file, target);
  // The new name made durable; the rename itself has happened either way.
  if (replacement == Replacement::Replaced) file->Flush();
  // Released before anything else runs: the started application must not find its
  // executable held open, and the dialog must not keep the file locked.
  file.reset();
  switch (replacement) {
    case Replacement::Replaced: host.StartApplication(target, run.folder); return;
    case Replacement::InUse: host.ShowFailureDialog(InUseText(app.Nome)); return;
    case Replacement::Refused:
      host.ShowFailureDialog(KeptAsideText(app.Nome, app.UpdatedExe));
      return;
  }
}

}  // namespace

void InstallRelease(InstallHost& host, MonotonicClock& clock, const UpdateRun& run,
                    TransferOutcome outcome) {
  if (outcome.result == TransferResult::NothingDue) {
    outcome.file.reset();
    host.Terminate();
    return;
  }
  // A closed window ends the program: no installation starts after that.
  if (!host.EndRequested()) {
    host.SetStatus(kInstallingStatusText);
    // Let the label repaint before the work below keeps the UI thread busy.
    host.ProcessMessages();
    // The window may have been closed among those messages.
    if (!host.EndRequested()) Install(host, clock, run, std::move(outcome));
  }
  // Released before the end request, whichever way the installation went.
  outcome.file.reset();
  host.Terminate();
}
