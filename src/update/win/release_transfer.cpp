// The worker's part before the installation: the release statement, then the executable.
#include "update/win/release_transfer.h"

#include <windows.h>
#include <wininet.h>

#include <memory>
#include <optional>

#include "base/errors.h"
#include "platform/ansi_text.h"
#include "platform/system_library.h"
#include "update/clock.h"
#include "update/destination.h"
#include "update/http_client.h"
#include "update/redirect_rule.h"
#include "update/release_download.h"
#include "update/release_sequence.h"
#include "update/release_statement.h"
#include "update/win/cng_crypto.h"
#include "update/win/cng_statement_checker.h"
#include "update/win/installed_bytes.h"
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

// The sequence's seams on Windows: our own client over Winsock, CNG, the files through their
// handles.
class WorkerHost final : public ReleaseSequenceHost {
 public:
  WorkerHost(const UpdateJob& job, TUpdateService* service)
      : run_(job.run), checker_(job.keys), service_(service), progress_(service) {}

  std::optional<std::wstring> FetchVersionAnswer() override {
    WinsockConnector connector;
    const ServerAddresses& addresses = run_.addresses;
    try {
      return DecodeAnsi(
          HttpGet(connector, addresses.server, addresses.versionQuery, kVersionQueryLimits));
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  std::optional<std::string> FetchStatement() override { return ::FetchStatement(run_.addresses); }
  StatementCheck CheckStatement(std::string_view statement, std::wstring_view answer) override {
    // With no version given, the installed executable's own is the floor; read here, off the
    // UI thread, once, and only on this path: a version given needs nothing of it. An
    // executable that is there but cannot be read refuses the statement, whatever it says.
    if (!floorRead_) {
      floor_ = run_.installedVersion.empty() ? InstalledFileVersion(run_.exe) : kNoInstalledFile;
      floorRead_ = true;
    }
    return CheckReleaseStatement(statement, checker_, run_.app.Nome, answer, run_.installedVersion,
                                 floor_);
  }
  ReleaseDownload FetchRelease(const std::string& target, uint64_t expectedSize, ReleaseSink& sink,
                               StreamHash& hash) override {
    WinsockConnector connector;
    const ServerAddresses& addresses = run_.addresses;
    const RedirectRule redirects{addresses.server, addresses.redirectHosts};
    return DownloadRelease(connector, redirects, target, expectedSize, sink, hash, progress_);
  }
  std::unique_ptr<StreamHash> NewHash() override { return std::make_unique<CngSha256>(); }
  InstalledFile ReadInstalled(uint64_t maxBytes) override {
    return ReadInstalledFile(run_.exe, maxBytes);
  }
  std::unique_ptr<ReleaseFileSeam> CreateReleaseFile() override {
    // No cached or proxied earlier release: the request asks every cache on the way again,
    // and the system's own entry goes first.
    SYSTEM_FUNCTION(L"wininet.dll", DeleteUrlCacheEntryW)(run_.addresses.release.c_str());
    // Whatever stands there goes first, by its name; the file is then created new, so
    // nothing planted at the name afterwards is ever written through. Either failing: no
    // download.
    WinNameRemover remover;
    if (!ClearDestination(remover, SystemClock(), run_.download)) return nullptr;
    return ReleaseFile::CreateNew(run_.download);
  }
  void Announced(const ExpectedFile& expected) override {
    limit_ = std::make_shared<TransferLimit>(expected.size);
    if (service_) service_->Limit(limit_);
  }
  bool LimitExceeded() const { return limit_ && limit_->exceeded; }

 private:
  const UpdateRun& run_;
  const CngStatementChecker checker_;
  TUpdateService* service_;
  ServiceProgress progress_;
  bool floorRead_ = false;
  FileVersionRead floor_ = kNoInstalledFile;
  std::shared_ptr<TransferLimit> limit_;
};

}  // namespace

void RunTransfer(const UpdateJob& job, TUpdateService* service, TransferOutcome& outcome) {
  const CountedService counted(service);
  WorkerHost host(job, counted.get());
  RunReleaseSequence(host, BsdiffPatcher(), SystemClock(), job.run.addresses,
                     job.run.installedVersion, job.versionAnswer, outcome);
  // The progress object stopped a count past the statement's size: more than it announces.
  if (outcome.stopped && host.LimitExceeded()) outcome.result = TransferResult::Rejected;
}
