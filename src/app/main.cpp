// CorvexaVESKUpdate: start-up. Pause, toolkit, hidden window, command line, then the
// message loop that the window's show handler drives.
#include <windows.h>

#include <string>

#include "platform/toolkit.h"
#include "ui/frm_atualizacao.h"
#include "update/aplicativo.h"
#include "update/command_line.h"

// The command line as read at start-up; written here once, before the message loop.
std::wstring ParamVersao;
std::wstring ParamAplicativo;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Gives the application that started us time to get out of the way; nothing of ours,
  // not even a refusal, comes before it.
  ::Sleep(1000);
  try {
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
    Application.Run();
  } catch (...) {
    // The exit status is 0 whatever happened; errors while the window is up have been
    // shown by the application object already.
  }
  return 0;
}
