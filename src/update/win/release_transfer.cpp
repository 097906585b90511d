// The worker's part before the installation: the release statement, then the executable.
#include "update/win/release_transfer.h"

#include <windows.h>
#include <wininet.h>

#include <memory>
#include <optional>

#include "platform/system_library.h"
#include "update/clock.h"
#include "update/destination.h"
#include "update/http_client.h"
#include "update/redirect_rule.h"
#include "update/release_download.h"
#include "update/release_statement.h"
#include "update/win/cng_crypto.h"
#include "update/win/cng_statement_checker.h"
#include "update/win/installed_version.h"
#include "update/win/name_remover.h"
#include "update/win/release_file.h"
#include "update/win/update_service.h"
#include "update/win/winsock_connector.h"

namespace {

// The statement goes through our own client: time limits, and a size limit applied as it
// arrives, so a hostile or stuck server cannot hold the update. The one call to the client,
// so that its request limits change in one place.
std::optional<std::string> FetchStatement(const ServerAddresses& addresses) {
  WinsockConnector connector;
  return FetchSmallBody(connector, addresses.server, addresses.statement,
                        kSmallFetchLimits.WithMaxBody(kMaxStatementBytes));
}

// The transfer's counted reference to the progress object, for as long as it runs; the
// Release at its end destroys an object nobody else counts.
class CountedService {
 public:
  explicit CountedService(TUpdateService* service) : service_(service) {
    if (service_) service_->AddRef();
  }
  ~CountedService() {
    if (service_) service_->Release();
  }
  CountedService(const CountedService&) = delete;
  CountedService& operator=(const CountedService&) = delete;
  TUpdateService* get() const { return service_; }

 private:
  TUpdateService* service_;
};

// The progress object's OnProgress for every piece, the way the download service called it.
class ServiceProgress final : public ReleaseProgress {
 public:
  explicit ServiceProgress(TUpdateService* service) : service_(service) {}
  bool Report(uint64_t position, uint64_t maximum) override {
    if (!service_) return true;
    // The statement's size fits 32 bits, and so does every count within it.
    return service_->OnProgress(static_cast<ULONG>(position), static_cast<ULONG>(maximum),
                                BINDSTATUS_DOWNLOADINGDATA, nullptr) != E_ABORT;
  }

 private:
  TUpdateService* service_;
};

}  // namespace

void RunTransfer(const UpdateJob& job, TUpdateService* service, TransferOutcome& outcome) {
  const CountedService counted(service);
  outcome = TransferOutcome{};  // Failed until something better is known
  const UpdateRun& run = job.run;
  const ServerAddresses& addresses = run.addresses;
  const std::optional<std::string> statement = FetchStatement(addresses);
  if (!statement) return;
  const CngStatementChecker checker(job.keys);
  // With no version given, the installed executable's own is the floor; read here, off the
  // UI thread, and only on this path: a version given needs nothing of it. An executable
  // that is there but cannot be read refuses the statement, whatever it says.
  const FileVersionRead floor =
      run.installedVersion.empty() ? InstalledFileVersion(run.exe) : kNoInstalledFile;
  const StatementCheck check = CheckReleaseStatement(
      *statement, checker, run.app.Nome, job.versionAnswer, run.installedVersion, floor);
  if (check.verdict != StatementVerdict::Accepted) {
    outcome.result = TransferResult::Rejected;
    return;
  }

  // No cached or proxied earlier release: the request asks every cache on the way again,
  // and the system's own entry goes first.
  SYSTEM_FUNCTION(L"wininet.dll", DeleteUrlCacheEntryW)(addresses.release.c_str());
  const std::wstring& destination = run.download;
  // Whatever stands there goes first, by its name; the file is then created new, so nothing
  // planted at the name afterwards is ever written through. Either failing: no download.
  WinNameRemover remover;
  if (!ClearDestination(remover, SystemClock(), destination)) return;
  std::unique_ptr<ReleaseFile> file = ReleaseFile::CreateNew(destination);
  if (!file) return;

  const auto limit = std::make_shared<TransferLimit>(check.expected.size);
  if (service) service->Limit(limit);
  WinsockConnector connector;
  CngSha256 hash;
  ServiceProgress progress(counted.get());
  const RedirectRule redirects{addresses.server, addresses.redirectHosts};
  const ReleaseDownload download = DownloadRelease(connector, redirects, addresses.releaseTarget,
                                                   check.expected.size, *file, hash, progress);
  // The file goes to the installation whatever came of it: it releases it, and deletes
  // what is not the release.
  switch (download.result) {
    case DownloadResult::Completed:
      file->Written(download.sha256);
      outcome.expected = check.expected;
      outcome.result = TransferResult::Completed;
      break;
    case DownloadResult::TooLarge: outcome.result = TransferResult::Rejected; break;
    case DownloadResult::Stopped:
      if (limit->exceeded) outcome.result = TransferResult::Rejected;
      break;
    case DownloadResult::Failed: outcome.detail = download.detail; break;
  }
  outcome.file = std::move(file);
}
