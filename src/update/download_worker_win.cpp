// The download worker: fetches the executable and its signature, then installs.
#include "update/download_worker.h"

#include <wininet.h>

#include "build_config.h"
#include "platform/install_host_win.h"
#include "platform/process_info.h"
#include "platform/winsock_connector.h"
#include "ui/frm_atualizacao.h"
#include "update/aplicativo.h"
#include "update/errors.h"
#include "update/http_client.h"
#include "update/paths.h"
#include "update/signature_format.h"

namespace {

std::string NarrowAscii(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// urlmon's monikers need COM on the calling thread.
class ComApartment {
 public:
  ComApartment() : initialized_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartment() {
    if (initialized_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialized_;
};

// The signature goes through our own client rather than urlmon: time limits, and a size
// limit applied as it arrives, so a hostile or stuck server cannot hold the update.

std::optional<std::string> FetchSignature() {
  WinsockConnector connector;
  const std::string target = "/atualizacoes/" + NarrowAscii(Aplicativo.Exe) + ".sig";
  return FetchSmallBody(connector, ParseServerAddress(UPDATE_SERVER_HOST), target,
                        kSmallFetchLimits.WithMaxBody(kMaxSignatureBytes));
}

TransferOutcome Transfer(IBindStatusCallback* callback) {
  ComApartment apartment;
  const std::wstring url = UrlAtualizacoes() + Aplicativo.Exe;
  ::DeleteUrlCacheEntryW(url.c_str());
  const std::wstring destination = JoinPath(DiretorioAplicacao(), Aplicativo.UpdatedExe);
  // The download service takes its own references to the callback; none is added here.
  const HRESULT result =
      ::URLDownloadToFileW(nullptr, url.c_str(), destination.c_str(), 0, callback);

  TransferOutcome outcome;
  outcome.succeeded = result == S_OK;
  outcome.signature = FetchSignature();
  return outcome;
}

}  // namespace

std::wstring UrlAtualizacoes() {
  return L"http://" + WidenAscii(UPDATE_SERVER_HOST) + L"/atualizacoes/";
}

void TThreadUpdate::Execute() {
  try {
    FOutcome = Transfer(FUpdateService);
  } catch (...) {
    // Finalizar still runs: it cleans up after a failed transfer and ends the program.
    FOutcome = TransferOutcome{};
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
    InstalarAtualizacao(host, Aplicativo, DiretorioAplicacao(), FOutcome);
  } catch (const std::exception& error) {
    Application.HandleException(error);
    Application.Terminate();
    throw;
  } catch (...) {
    Application.Terminate();
    throw;
  }
}
