// The download worker: its run on its own thread, then the installation on the UI thread.
#include "update/win/thread_update.h"

#include "update/win/install_host.h"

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
  WinInstallHost host(FStatus);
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
