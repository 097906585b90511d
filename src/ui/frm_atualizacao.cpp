#include "ui/frm_atualizacao.h"

#include <string>

#include "platform/ansi_text.h"
#include "platform/application.h"
#include "ui/resource_ids.h"
#include "update/http_client.h"
#include "update/version.h"
#include "update/win/release_keys.h"
#include "update/win/thread_update.h"
#include "update/win/update_service.h"
#include "update/win/winsock_connector.h"
#include "base/texts.h"

TfrmAtualizacao* frmAtualizacao = nullptr;

TfrmAtualizacao::TfrmAtualizacao(TFormOwner& owner) : TForm(owner) {
  CreateWindowFrame(354, 115, L"TfrmAtualizacao");
  Label1.Create(Handle(), 136, 8, 210, 63, kUpdateFoundText,
                {/*wordWrap*/ true, /*centreHorizontally*/ false, /*centreVertically*/ true,
                 /*bold*/ false});
  progresso.Create(Handle(), 0, 98, 354, 17);
  lblStatus.Create(Handle(), 136, 68, 210, 13, kDownloadingStatusText,
                   {/*wordWrap*/ false, /*centreHorizontally*/ true, /*centreVertically*/ false,
                    /*bold*/ true});
  // The picture's own size. Its top rows lie above the client area and are cut off; its
  // bottom ones lie under the progress bar.
  Image1.Create(Handle(), 8, -6, 113, 113, IDR_UPDATE_PICTURE);
  // Stacking: the status line over the message's last rows, the bar over the picture.
  ::SetWindowPos(lblStatus.Handle(), HWND_TOP, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  ::SetWindowPos(progresso.Handle(), HWND_TOP, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TfrmAtualizacao::FormShow() {
  SetCaption(run_.app.Nome + kWindowCaptionSuffix);
  try {
    versionAnswer_ = VerificarVersao();
    if (Versao().empty()) {
      IniciarDownload();  // nothing to compare with: always update
    } else if (CompararVersao(versionAnswer_, Versao())) {
      IniciarDownload();
    } else {
      Application.Terminate();
    }
  } catch (...) {
    // The error box and then the idle window follow, with no download: neither holds the
    // folder, so a later updater is not turned away while they wait for the user.
    claim_.Release();
    throw;
  }
}

void TfrmAtualizacao::FormClose(TCloseAction& Action) { Action = TCloseAction::caFree; }

std::wstring TfrmAtualizacao::VerificarVersao() {
  WinsockConnector connector;
  const ServerAddresses& addresses = run_.addresses;
  const std::string body =
      HttpGet(connector, addresses.server, addresses.versionQuery, kVersionQueryLimits);
  return DecodeAnsi(body);
}

bool TfrmAtualizacao::CompararVersao(const std::wstring& Versao1, const std::wstring& Versao2) {
  return ::CompararVersao(Versao1, Versao2);
}

void TfrmAtualizacao::IniciarDownload() {
  // The worker gets copies: it must not read the window's or the program's statics, which
  // a close may destroy while it is still in the transfer.
  UpdateJob job;
  job.run = run_;
  job.versionAnswer = versionAnswer_;
  job.keys = CompiledInReleaseKeys();
  // Both report to this window, which outlives the message loop; their calls reach it on
  // the UI thread only, and those still waiting when the loop ends are dropped.
  update = new TUpdateService;
  update->Progress(this);
  service = new TThreadUpdate(std::move(job));  // created suspended
  service->FreeOnTerminate = true;
  service->UpdateService(update);
  service->View(this);
  service->Start();
}

void TfrmAtualizacao::ShowProgress(int position, int maximum) {
  if (!progresso.HasOwnWindow()) return;
  // The maximum first: a position above the old maximum would be clamped to it.
  progresso.SetMax(maximum);
  progresso.SetPosition(position);
}

void TfrmAtualizacao::ShowStatus(const std::wstring& text) {
  if (lblStatus.HasOwnWindow()) lblStatus.SetCaption(text);
}
