#pragma once
// The download worker and its progress object (Windows only).
#include <windows.h>
#include <urlmon.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/thread.h"
#include "platform/toolkit.h"
#include "update/installation.h"

// The IBindStatusCallback that moves the progress bar. Reference-counted: 0 after
// construction, destroyed by the Release that brings it to 0 and by nothing else.
class TUpdateService final : public IBindStatusCallback {
 public:
  TUpdateService() { ++FInstances; }

  TProgressBar* Progress() const { return FProgress; }
  void Progress(TProgressBar* value) { FProgress = value; }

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
};

// Scales a byte count pair so both fit the bar's signed 32-bit range, keeping the fraction.
void ScaleProgress(ULONG progress, ULONG progressMax, int& position, int& maximum);

// The worker: purges the cache entry, downloads Exe into UpdatedExe with progress, fetches
// the detached signature, then runs Finalizar on the UI thread and waits for it.
class TThreadUpdate final : public TThread {
 public:
  TUpdateService* UpdateService() const { return FUpdateService; }
  void UpdateService(TUpdateService* value) { FUpdateService = value; }

 protected:
  void Execute() override;

 private:
  void Finalizar();
  TUpdateService* FUpdateService = nullptr;  // not counted
  TransferOutcome FOutcome;
};

// The download address of the application's executable, and of its signature.
std::wstring UrlAtualizacoes();
