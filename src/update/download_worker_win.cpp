// The download worker: its run on its own thread, then the installation on the UI thread.
#include "update/download_worker.h"

#include "platform/install_host_win.h"
#include "ui/frm_atualizacao.h"

void TThreadUpdate::Execute() {
  try {
    RunTransfer(FJob, FUpdateService, FOutcome);
  } catch (...) {
    // What was recorded stands; before that the outcome is Failed. Finalizar still runs:
    // it cleans up and ends the program.
  }
  try {
    Synchronize([this] { Finalizar(); });
  } catch (...) {
    // Finalizar has already requested the end of the program.
  }
}

void TThreadUpdate::Finalizar() {
  WinInstallHost host(frmAtualizacao ? &frmAtualizacao->lblStatus : nullptr);
  try {
    InstalarAtualizacao(host, FJob.app, FJob.folder, FOutcome);
  } catch (const std::exception& error) {
    Application.HandleException(error);
    Application.Terminate();
    throw;
  } catch (...) {
    Application.Terminate();
    throw;
  }
}
