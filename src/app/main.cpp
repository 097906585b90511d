// CorvexaVESKUpdate: start-up. Pause, toolkit, hidden window, command line, then the
// message loop that the window's show handler drives.
#include <windows.h>

#include <string>

#include "platform/com_apartment.h"
#include "platform/dll_search.h"
#include "platform/folder_claim.h"
#include "platform/process_info.h"
#include "platform/thread.h"
#include "platform/toolkit.h"
#include "ui/frm_atualizacao.h"
#include "update/aplicativo.h"
#include "update/command_line.h"
#include "update/errors.h"

// The command line as read at start-up; written here once, before the message loop.
std::wstring ParamVersao;
std::wstring ParamAplicativo;

namespace {

// A worker that has just returned from Finalizar ends within microseconds; one still in
// its download does not, and the program must not wait for it.
constexpr int kWorkerGraceMs = 200;

// Ends the program once the message loop is over. A worker still running (the window was
// closed during the download) may yet read the application descriptor, the window or the
// progress path, all statics: returning from wWinMain would destroy them under it.
//
// TerminateProcess, not ExitProcess: ExitProcess first kills the other threads wherever
// they stand (inside the heap's lock, the loader's, urlmon's own) and then runs every
// DLL's detach code on this thread, which can hang or crash on what they left half done.
// TerminateProcess ends every thread at once and runs no code of ours or of any DLL. Nothing
// is lost by that: we keep no buffered output, and the kernel closes our handles, the
// folder's mutex included. The exit status stays 0.
void EndWithoutStaticsWhileAWorkerRuns() {
  for (int waited = 0; TThread::Running() > 0 && waited < kWorkerGraceMs; waited += 10)
    ::Sleep(10);
  if (TThread::Running() > 0) ::TerminateProcess(::GetCurrentProcess(), 0);
}

}  // namespace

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
      Application.MessageBox(L"Aplicativo não suportado.", L"CorvexaVESKUpdate", 0x10);
      return 0;
    }
    Aplicativo.Nome = row->Nome;
    Aplicativo.Exe = row->Exe;
    Aplicativo.UpdatedExe = row->UpdatedExe;
    frmAtualizacao->Versao(ParamVersao);

    // One updater per folder; held until the process ends. A folder that cannot be
    // determined is reported and nothing is done.
    std::wstring folder;
    try {
      folder = DiretorioAplicacao();
    } catch (const Error& error) {
      Application.HandleException(error);
      return 0;
    }
    const FolderClaim claim(folder);
    if (claim.HeldElsewhere()) return 0;  // the other one carries the update, silently

    Application.Run();
    EndWithoutStaticsWhileAWorkerRuns();
  } catch (...) {
    // The exit status is 0 whatever happened; errors while the window is up have been
    // shown by the application object already.
  }
  return 0;
}
