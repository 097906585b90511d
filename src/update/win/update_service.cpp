// The progress object that the release transfer calls back as the bytes arrive.
#include "update/win/update_service.h"

#include "platform/ui_dispatch.h"
#include "update/progress.h"
#include "update/win/update_view.h"

HRESULT TUpdateService::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
    *ppv = static_cast<IBindStatusCallback*>(this);
    AddRef();
    return S_OK;
  }
  // Everything else (IHttpNegotiate, IAuthenticate, IWindowForBindingUI...) is asked of
  // nobody: the transfer sets its own request headers.
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG TUpdateService::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG TUpdateService::Release() {
  const LONG count = --refCount_;
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT TUpdateService::OnStartBinding(DWORD, IBinding*) { return S_OK; }
HRESULT TUpdateService::GetPriority(LONG*) { return S_OK; }
HRESULT TUpdateService::OnLowResource(DWORD) { return S_OK; }

HRESULT TUpdateService::OnProgress(ULONG ulProgress, ULONG ulProgressMax, ULONG, LPCWSTR) {
  UpdateView* view = FProgress;
  if (view) {
    int position = 0;
    int maximum = 0;
    ScaleProgress(ulProgress, ulProgressMax, position, maximum);
    try {
      // The same ordered path as Synchronize, so every value is shown before Finalizar runs.
      // The view is the window, which outlives the message loop; what is still queued when
      // the loop ends is dropped with the path, so no call reaches a view that is gone.
      // Whether the window itself is still there is the view's own check.
      QueueOnUiThread([view, position, maximum] { view->ShowProgress(position, maximum); });
    } catch (...) {
      // No exception leaves a COM method; a lost progress step is harmless.
    }
  }
  // More than the statement announced is not the file it names: stop now rather than let
  // the server fill the disk. The bar has had its values all the same.
  const TransferLimit* limit = limit_.get();
  if (limit && (ulProgress > limit->maxBytes || ulProgressMax > limit->maxBytes)) {
    limit_->exceeded = true;
    return E_ABORT;
  }
  return S_OK;
}

HRESULT TUpdateService::OnStopBinding(HRESULT, LPCWSTR) { return S_OK; }
// The bind flags and information stay as the caller set them: the transfer asks every cache
// for the server's own copy through its request headers.
HRESULT TUpdateService::GetBindInfo(DWORD*, BINDINFO*) { return S_OK; }
HRESULT TUpdateService::OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) { return S_OK; }
HRESULT TUpdateService::OnObjectAvailable(REFIID, IUnknown*) { return S_OK; }
