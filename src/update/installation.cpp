#include "update/installation.h"

#include "update/paths.h"

namespace {

void DeleteIfPresent(InstallHost& host, const std::wstring& path) {
  if (host.FileExists(path)) host.RemoveFile(path);
}

// Moves the new file into place, giving a scanner or a dying copy of the application
// time to let go of it; falls back to a copy. True when a complete file stands at `target`.
bool PutInPlace(InstallHost& host, const std::wstring& newFile, const std::wstring& target) {
  const auto started = host.Now();
  // The count bound keeps the loop finite even if the clock does not move.
  const long long maxTries = kMoveRetryLimit / kMoveRetryInterval + 1;
  for (long long attempt = 1;; ++attempt) {
    if (host.RenameFile(newFile, target)) return true;
    if (attempt >= maxTries || host.Now() - started >= kMoveRetryLimit) break;
    host.Pause(kMoveRetryInterval);
  }
  if (host.CopyFileTo(newFile, target)) return true;
  // A failed copy may leave a truncated file behind; nothing partial may stand under Exe.
  DeleteIfPresent(host, target);
  return false;
}

// Steps 2 to 8; the caller requests the end of the program afterwards, whatever happened.
void Install(InstallHost& host, const TAplicativo& app, const std::wstring& folder,
             const TransferOutcome& outcome) {
  const std::wstring target = JoinPath(folder, app.Exe);
  const std::wstring newFile = JoinPath(folder, app.UpdatedExe);

  if (outcome.result == TransferResult::Rejected) {
    DeleteIfPresent(host, newFile);
    host.ShowFailureDialog(L"A atualização do " + app.Nome +
                           L" não passou na verificação de autenticidade e foi descartada.");
    return;
  }
  if (outcome.result != TransferResult::Completed || !host.FileExists(newFile)) {
    // A failed transfer may still have left a file (an error page, a stub): never keep it.
    DeleteIfPresent(host, newFile);
    host.ShowFailureDialog(L"Não foi possível baixar a atualização do " + app.Nome + L".");
    return;
  }

  std::unique_ptr<VerifiedFile> verified = host.OpenVerified(newFile, outcome.expected);
  if (!verified) {
    DeleteIfPresent(host, newFile);
    host.ShowFailureDialog(L"A atualização do " + app.Nome +
                           L" não passou na verificação de autenticidade e foi descartada.");
    return;
  }

  host.EncerrarProcesso(app.Exe);

  if (host.FileExists(target) && !host.RemoveFile(target)) {
    verified.reset();  // no file of ours stays locked while the user reads the dialog
    host.ShowFailureDialog(L"Falha na atualização, verifique se o " + app.Nome + L" esta aberto.");
    return;
  }

  const bool placed = PutInPlace(host, newFile, target) && host.FileExists(target);
  // Released before anything else runs: the started application must not find its
  // executable held open, and the dialog must not keep the file locked.
  verified.reset();
  if (!placed) {
    host.ShowFailureDialog(L"Falha ao instalar a atualização do " + app.Nome +
                           L". A nova versão foi mantida em " + app.UpdatedExe + L".");
    return;
  }

  host.StartApplication(target, folder);
}

}  // namespace

void InstalarAtualizacao(InstallHost& host, const TAplicativo& app, const std::wstring& folder,
                         const TransferOutcome& outcome) {
  host.SetStatus(L"Atualizando a aplicação");
  // Let the label repaint before the work below keeps the UI thread busy.
  host.ProcessMessages();
  Install(host, app, folder, outcome);
  host.Terminate();
}
