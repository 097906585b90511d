// The download worker: its run on its own thread, then the installation on the UI thread.
#include "update/win/thread_update.h"

#include <exception>

#include "platform/files.h"
#include "platform/system_library.h"
#include "platform/toolkit.h"  // the application object
#include "update/paths.h"
#include "update/win/install_host.h"

void TThreadUpdate::Execute() {
  std::exception_ptr missingFunction;
  try {
    RunTransfer(FJob, FUpdateService, FOutcome);
  } catch (const SystemFunctionError&) {
    missingFunction = std::current_exception();
  } catch (...) {
    // What was recorded stands; before that the outcome is Failed. Finalizar still runs:
    // it cleans up and ends the program.
  }
  try {
    Synchronize([this, &missingFunction] {
      // A system DLL or function the transfer could not have is said in the error box.
      if (missingFunction) Application.HandleException(missingFunction);
      Finalizar();
    });
  } catch (...) {
    // Finalizar has already requested the end of the program.
  }
}

void TThreadUpdate::Finalizar() {
  // The window's watchdog gave the update up while the transfer still ran, and has told the
  // user and requested the end itself (its box may still be open): nothing of what came is
  // installed, and no end request here closes that box early.
  if (FJob.watch && FJob.watch->Abandoned()) {
    RemoveNameOnly(JoinPath(FJob.folder, FJob.app.UpdatedExe));
    return;
  }
  WinInstallHost host(FView);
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
