#pragma once
// The update window and the sequence it drives.
#include <memory>
#include <string>
#include <utility>

#include "platform/controls.h"
#include "platform/form.h"
#include "platform/picture.h"
#include "update/update_run.h"
#include "update/win/folder_claim.h"
#include "update/win/update_view.h"

class TUpdateService;
class TThreadUpdate;

// The update window, and the view that the progress object and the worker report to
// (UpdateView): the progress values on `progresso`, the status on `lblStatus`.
class TfrmAtualizacao : public TForm, public UpdateView {
 public:
  explicit TfrmAtualizacao(TFormOwner& owner);

  TLabel Label1;
  TProgressBar progresso;
  TLabel lblStatus;
  TImage Image1;

  // What this run works with, handed over at start-up before the window is shown; the
  // installed version given on the command line is Versao.
  void SetUpdateRun(UpdateRun value) { run_ = std::move(value); }
  const std::wstring& Versao() const { return run_.installedVersion; }
  // The folder's claim, handed over at start-up and held while the window may still start
  // or carry a download; let go when the show handler fails.
  void SetFolderClaim(FolderClaim value) { claim_ = std::move(value); }

  // The version query: the decoded body of the server's answer, unchanged.
  std::wstring VerificarVersao();
  bool CompararVersao(const std::wstring& Versao1, const std::wstring& Versao2);
  void IniciarDownload();

  // UpdateView: nothing reaches a control whose window is gone (the window was closed).
  void ShowProgress(int position, int maximum) override;
  void ShowStatus(const std::wstring& text) override;

 protected:
  void FormShow() override;
  void FormClose(TCloseAction& Action) override;

 private:
  TUpdateService* update = nullptr;  // not owned: freed by its last Release
  TThreadUpdate* service = nullptr;  // not owned: frees itself
  UpdateRun run_;
  FolderClaim claim_;
  std::wstring versionAnswer_;  // the server's answer that FormShow acted on, for the worker
};

extern TfrmAtualizacao* frmAtualizacao;
