// The download worker: its run on its own thread, then the installation on the UI thread.
#include "update/win/thread_update.h"

#include <exception>

#include "platform/application.h"  // the application object
#include "platform/system_library.h"
#include "update/clock.h"
#include "update/win/install_host.h"

void TThreadUpdate::Execute() {
  std::exception_ptr missingFunction;
  try {
    RunTransfer(job_, FUpdateService, outcome_);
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
  WinInstallHost host(view_);
  try {
    InstallRelease(host, SystemClock(), job_.run, std::move(outcome_));
  } catch (const std::exception& error) {
    Application.HandleException(error);
    Application.Terminate();
    throw;
  } catch (...) {
    Application.Terminate();
    throw;
  }
}
