#pragma once
// The progress object that the release transfer calls back as the bytes arrive.
#include <windows.h>
#include <urlmon.h>

#include <atomic>
#include <cstdint>
#include <memory>

class UpdateView;

// The size a checked statement announced, and whether the transfer went past it. Shared by
// the progress object and the worker, as either may be gone first.
struct TransferLimit {
  explicit TransferLimit(uint64_t bytes) : maxBytes(bytes) {}
  const uint64_t maxBytes;
  std::atomic<bool> exceeded{false};
};

// The IBindStatusCallback that reports the transfer's progress to the window, on the UI
// thread. Reference-counted: 0 after construction, destroyed by the Release that brings it
// to 0 and by nothing else.
// With a limit set, OnProgress stops the transfer (E_ABORT) as soon as a count passes it.
class TUpdateService final : public IBindStatusCallback {
 public:
  TUpdateService() { ++instances_; }

  // Where the progress values go; null shows nothing. Not owned.
  UpdateView* Progress() const { return FProgress; }
  void Progress(UpdateView* value) { FProgress = value; }
  // Set before the transfer, on the thread that runs it.
  void Limit(std::shared_ptr<TransferLimit> value) { limit_ = std::move(value); }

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

 private:
  friend struct TUpdateServiceTestAccess;  // the tests read the count and the objects alive
  ~TUpdateService() { --instances_; }
  inline static std::atomic<LONG> instances_{0};  // objects alive
  std::atomic<LONG> refCount_{0};
  UpdateView* FProgress = nullptr;
  std::shared_ptr<TransferLimit> limit_;
};
