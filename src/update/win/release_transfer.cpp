// The worker's part before the installation: the release statement, then the executable.
#include "update/win/release_transfer.h"

#include <windows.h>
#include <urlmon.h>
#include <wininet.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/com_apartment.h"
#include "platform/system_library.h"
#include "update/destination.h"
#include "update/http_client.h"
#include "update/paths.h"
#include "update/release_statement.h"
#include "update/server_addresses.h"
#include "update/transfer_pace.h"
#include "update/win/cng_statement_checker.h"
#include "update/win/installed_version.h"
#include "update/win/name_remover.h"
#include "update/win/system_clock.h"
#include "update/win/update_service.h"
#include "update/win/winsock_connector.h"

namespace {

// The statement goes through our own client rather than urlmon: time limits, and a size
// limit applied as it arrives, so a hostile or stuck server cannot hold the update. The one
// call to the client, so that its request limits change in one place.

std::optional<std::string> FetchStatement(const ServerAddresses& addresses) {
  WinsockConnector connector;
  return FetchSmallBody(connector, addresses.server, addresses.statement,
                        kSmallFetchLimits.WithMaxBody(kMaxStatementBytes));
}

// A progress object that no transfer will hold is destroyed as its last Release would.
void DiscardUnused(TUpdateService* service) {
  if (!service) return;
  service->AddRef();
  service->Release();
}

}  // namespace

void RunTransfer(const UpdateJob& job, TUpdateService* service, TransferOutcome& outcome) {
  // urlmon's monikers need COM on the calling thread.
  ScopedComApartment apartment(COINIT_APARTMENTTHREADED);
  outcome = TransferOutcome{};  // Failed until something better is known
  const ServerAddresses addresses = UpdateServerAddresses(job.serverHost, job.app);
  const std::optional<std::string> statement = FetchStatement(addresses);
  if (!statement) {
    DiscardUnused(service);
    return;
  }
  const CngStatementChecker checker(job.keys);
  // With no version given, the installed executable's own is the floor; read here, off the
  // UI thread, and only on this path: a version given needs nothing of it.
  const std::optional<FileVersion> floor =
      job.installedVersion.empty() ? InstalledFileVersion(JoinPath(job.folder, job.app.Exe))
                                   : std::nullopt;
  const StatementCheck check = CheckReleaseStatement(
      *statement, checker, job.app.Nome, job.versionAnswer, job.installedVersion, floor);
  if (check.verdict != StatementVerdict::Accepted) {
    outcome.result = TransferResult::Rejected;
    DiscardUnused(service);
    return;
  }

  const std::wstring& url = addresses.release;
  SYSTEM_FUNCTION(L"wininet.dll", DeleteUrlCacheEntryW)(url.c_str());
  const std::wstring destination = JoinPath(job.folder, job.app.UpdatedExe);
  // urlmon writes an existing destination in place: whatever stands there goes first, by
  // its name, or nothing is downloaded (the outcome stays Failed).
  WinNameRemover remover;
  SystemClock clock;
  if (!ClearDestination(remover, clock, destination)) {
    DiscardUnused(service);
    return;
  }
  const auto limit = std::make_shared<TransferLimit>(check.expected.size);
  if (service) {
    service->Limit(limit);
    service->Watch(job.watch);
  }
  // WinINet's own bound on a receive, for the session urlmon opens, where it takes one; the
  // window's watchdog bounds the transfer as a whole.
  DWORD receiveMs = static_cast<DWORD>(std::chrono::milliseconds(kStallLimit).count());
  const auto setOption = SYSTEM_FUNCTION(L"wininet.dll", InternetSetOptionW);
  setOption(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveMs, sizeof receiveMs);
  if (job.watch) job.watch->Begin();
  // The download service takes its own references to the callback; none is added here, and
  // the object may be gone once the call returns.
  const HRESULT result = SYSTEM_FUNCTION(L"urlmon.dll", URLDownloadToFileW)(
      nullptr, url.c_str(), destination.c_str(), 0, service);
  if (job.watch) job.watch->End();

  if (limit->exceeded) {
    outcome.result = TransferResult::Rejected;
  } else if (result == S_OK) {
    outcome.expected = check.expected;
    outcome.result = TransferResult::Completed;
  }
  // A stopped or failed transfer may have left a partial entry that a later run must not get.
  if (result != S_OK) SYSTEM_FUNCTION(L"wininet.dll", DeleteUrlCacheEntryW)(url.c_str());
}
