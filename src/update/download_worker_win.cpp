// The download worker: checks the release statement, fetches the executable, then installs.
#include "update/download_worker.h"

#include <wininet.h>

#include "platform/crypto.h"
#include "platform/install_host_win.h"
#include "platform/winsock_connector.h"
#include "ui/frm_atualizacao.h"
#include "update/errors.h"
#include "update/http_client.h"
#include "update/paths.h"
#include "update/release_statement.h"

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

// The statement goes through our own client rather than urlmon: time limits, and a size
// limit applied as it arrives, so a hostile or stuck server cannot hold the update. The one
// call to the client, so that its request limits change in one place.

std::optional<std::string> FetchStatement(const UpdateJob& job) {
  WinsockConnector connector;
  const std::string target = "/atualizacoes/" + NarrowAscii(job.app.Exe) + ".sig";
  return FetchSmallBody(connector, ParseServerAddress(job.serverHost), target,
                        kSmallFetchLimits.WithMaxBody(kMaxStatementBytes));
}

// A progress object that no transfer will hold is destroyed as its last Release would.
void DiscardUnused(TUpdateService* service) {
  if (!service) return;
  service->AddRef();
  service->Release();
}

}  // namespace

std::wstring UrlAtualizacoes(const std::string& serverHost) {
  return L"http://" + WidenAscii(serverHost) + L"/atualizacoes/";
}

void TThreadUpdate::Execute() {
  try {
    Run();
  } catch (...) {
    // What Run recorded stands; before that the outcome is Failed. Finalizar still runs:
    // it cleans up and ends the program.
  }
  try {
    Synchronize([this] { Finalizar(); });
  } catch (...) {
    // Finalizar has already requested the end of the program.
  }
}

void TThreadUpdate::Run() {
  ComApartment apartment;
  const std::optional<std::string> statement = FetchStatement(FJob);
  if (!statement) {
    DiscardUnused(FUpdateService);
    return;  // Failed
  }
  const CngStatementChecker checker(FJob.keys);
  const StatementCheck check = CheckReleaseStatement(*statement, checker, FJob.app.Nome,
                                                     FJob.versionAnswer, FJob.installedVersion);
  if (check.verdict != StatementVerdict::Accepted) {
    FOutcome.result = TransferResult::Rejected;
    DiscardUnused(FUpdateService);
    return;
  }

  const std::wstring url = UrlAtualizacoes(FJob.serverHost) + FJob.app.Exe;
  ::DeleteUrlCacheEntryW(url.c_str());
  const std::wstring destination = JoinPath(FJob.folder, FJob.app.UpdatedExe);
  const auto limit = std::make_shared<TransferLimit>(check.expected.size);
  if (FUpdateService) FUpdateService->Limit(limit);
  // The download service takes its own references to the callback; none is added here, and
  // the object may be gone once the call returns.
  const HRESULT result =
      ::URLDownloadToFileW(nullptr, url.c_str(), destination.c_str(), 0, FUpdateService);

  if (limit->exceeded) {
    FOutcome.result = TransferResult::Rejected;
  } else if (result == S_OK) {
    FOutcome.expected = check.expected;
    FOutcome.result = TransferResult::Completed;
  }
  // A stopped or failed transfer may have left a partial entry that a later run must not get.
  if (result != S_OK) ::DeleteUrlCacheEntryW(url.c_str());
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
