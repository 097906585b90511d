// CorvexaVESKUpdate: start-up. Pause, toolkit, hidden window, command line, then the
// message loop that the window's show handler drives.
#include <windows.h>

#include <string>
#include <utility>

#include "build_config.h"
#include "platform/application.h"
#include "platform/com_apartment.h"
#include "platform/dll_search.h"
#include "platform/process_info.h"
#include "platform/thread.h"
#include "ui/frm_atualizacao.h"
#include "update/aplicativo.h"
#include "update/command_line.h"
#include "base/errors.h"
#include "update/update_run.h"
#include "update/win/folder_claim.h"
#include "base/texts.h"

// The command line as read at start-up; written here once, before the message loop.
std::wstring ParamVersao;
std::wstring ParamAplicativo;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything else, even the pause: no DLL loaded from here on comes from the
  // executable's folder (a downloads folder, perhaps) or the current one.
  RestrictDllSearchToSystem();
  // Gives the application that started us time to get out of the way; nothing of ours,
  // not even a refusal, comes before it.
  ::Sleep(1000);
  try {
    // The UI thread starts the application with ShellExecuteW, which expects COM here.
    ScopedComApartment com;
    Application.Initialize();
    Application.ShowMainForm = true;
    frmAtualizacao = Application.CreateForm<TfrmAtualizacao>();

    const StartArguments arguments = ReadStartArguments(::GetCommandLineW());
    ParamVersao = arguments.ParamVersao;
    ParamAplicativo = arguments.ParamAplicativo;

    const TAplicativo* row = FindSupportedApplication(ParamAplicativo);
    if (!row) {
      Application.MessageBox(kUnsupportedApplicationText, kUnsupportedApplicationCaption, 0x10);
      return 0;
    }

    // What the run works with, made here once from the folder, the descriptor, the host
    // settings and the version given, and handed to the window. A folder that cannot be
    // determined is reported and nothing is done.
    UpdateRun run;
    try {
      run = MakeUpdateRun(*row, DiretorioAplicacao(), UPDATE_SERVER_HOST, ParamVersao,
                          UPDATE_REDIRECT_HOSTS);
    } catch (const Error& error) {
      Application.HandleException(error);
      return 0;
    }

    // One updater per folder: the window holds the claim until the process ends, or lets
    // it go when its version check fails.
    FolderClaim claim(run.folder);
    if (claim.HeldElsewhere()) return 0;  // the other one carries the update, silently
    frmAtualizacao->SetFolderClaim(std::move(claim));
    frmAtualizacao->SetUpdateRun(std::move(run));

    Application.Run();
    // A worker still running (the window was closed during the download) may yet read the
    // window or the progress path: no static destructor may run.
    EndProcessWhileAThreadRuns();
  } catch (...) {
    // The exit status is 0 whatever happened; errors while the window is up have been
    // shown by the application object already.
  }
  return 0;
}
