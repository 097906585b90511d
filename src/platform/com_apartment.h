#pragma once
// COM on the calling thread for the life of the owner.
#include <windows.h>
#include <objbase.h>

// Initialises COM on this thread with `model` and uninitialises it when destroyed, but
// only when the initialisation took (S_OK or S_FALSE): a thread already in another
// apartment (RPC_E_CHANGED_MODE) is left as it was. The UI thread uses the single-threaded
// apartment without OLE1 DDE, as the shell expects of ShellExecuteW's callers.
class ScopedComApartment {
 public:
  explicit ScopedComApartment(DWORD model = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)
      : result_(::CoInitializeEx(nullptr, model)) {}
  ~ScopedComApartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ScopedComApartment(const ScopedComApartment&) = delete;
  ScopedComApartment& operator=(const ScopedComApartment&) = delete;

  HRESULT Result() const { return result_; }

 private:
  HRESULT result_;
};
