#pragma once
// The download worker and its progress object (Windows only).
#include <windows.h>
#include <urlmon.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "platform/toolkit.h"
#include "update/aplicativo.h"
#include "update/installation.h"
#include "update/signature_format.h"

// The size a checked statement announced, and whether the transfer went past it. Shared by
// the progress object and the worker, as either may be gone first.
struct TransferLimit {
  explicit TransferLimit(uint64_t bytes) : maxBytes(bytes) {}
  const uint64_t maxBytes;
  std::atomic<bool> exceeded{false};
};

// The IBindStatusCallback that moves the progress bar. Reference-counted: 0 after
// construction, destroyed by the Release that brings it to 0 and by nothing else.
// With a limit set, OnProgress stops the transfer (E_ABORT) as soon as a count passes it.
class TUpdateService final : public IBindStatusCallback {
 public:
  TUpdateService() { ++FInstances; }

  TProgressBar* Progress() const { return FProgress; }
  void Progress(TProgressBar* value) { FProgress = value; }
  // Set before the transfer, on the thread that runs it.
  void Limit(std::shared_ptr<TransferLimit> value) { FLimit = std::move(value); }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // IBindStatusCallback
  HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD dwReserved, IBinding* pib) override;
  HRESULT STDMETHODCALLTYPE GetPriority(LONG* pnPriority) override;
  HRESULT STDMETHODCALLTYPE OnLowResource(DWORD reserved) override;
  HRESULT STDMETHODCALLTYPE OnProgress(ULONG ulProgress, ULONG ulProgressMax, ULONG ulStatusCode,
                                       LPCWSTR szStatusText) override;
  HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT hresult, LPCWSTR szError) override;
  HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* grfBINDF, BINDINFO* pbindinfo) override;
  HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD grfBSCF, DWORD dwSize, FORMATETC* pformatetc,
                                            STGMEDIUM* pstgmed) override;
  HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID riid, IUnknown* punk) override;

  LONG RefCount() const { return FRefCount.load(); }  // for tests
  static LONG Instances() { return FInstances.load(); }  // objects alive, for tests

 private:
  ~TUpdateService() { --FInstances; }
  inline static std::atomic<LONG> FInstances{0};
  std::atomic<LONG> FRefCount{0};
  TProgressBar* FProgress = nullptr;
  std::shared_ptr<TransferLimit> FLimit;
};

// Scales a byte count pair so both fit the bar's signed 32-bit range, keeping the fraction.
void ScaleProgress(ULONG progress, ULONG progressMax, int& position, int& maximum);

// Everything the worker uses, copied on the UI thread before it starts: it reads no global
// while it runs, as the program's statics may be destroyed after a close while it is still
// in the transfer.
struct UpdateJob {
  TAplicativo app;                // the descriptor
  std::wstring folder;            // the application folder
  std::string serverHost;         // host, or host:port, of the update server
  std::wstring versionAnswer;     // the answer that started the update
  std::wstring installedVersion;  // empty when none was given
  std::vector<EcPoint> keys;      // the release keys
};

// The worker: fetches and checks the release statement; only then purges the cache entry
// and downloads Exe into UpdatedExe with progress, stopped past the announced size; then
// runs Finalizar on the UI thread and waits for it.
class TThreadUpdate final : public TThread {
 public:
  explicit TThreadUpdate(UpdateJob job) : FJob(std::move(job)) {}

  TUpdateService* UpdateService() const { return FUpdateService; }
  void UpdateService(TUpdateService* value) { FUpdateService = value; }

 protected:
  void Execute() override;

 private:
  void Finalizar();
  const UpdateJob FJob;
  TUpdateService* FUpdateService = nullptr;  // not counted
  TransferOutcome FOutcome;  // written by RunTransfer, read by Finalizar
};

// The worker's part before Finalizar: the statement, its check, the transfer. Each result
// goes into `outcome` as soon as it is known, so that an exception later on leaves what was
// already decided. A `service` that no transfer takes is destroyed here.
void RunTransfer(const UpdateJob& job, TUpdateService* service, TransferOutcome& outcome);

// "http://" + host + "/atualizacoes/": the download address, Exe appended.
std::wstring UrlAtualizacoes(const std::string& serverHost);
