// floor_update URL FOLDER: the least a program of the updater's design can do for a whole
// update: a window with a progress bar, one URLDownloadToFileW of URL into
// FOLDER\CORVEXA_VESK_updated.exe with the bar following it, the file's SHA-256 through CNG
// afterwards, the move onto FOLDER\corvexa_vesk.exe and ShellExecuteW of it. No version
// query, no statement, no check against anything, no copy to end. Prints
// "hresult=0x... sha256=HEX elapsed_ms=N" (from the window to the start request) and exits 0
// when every step went through.
#include <windows.h>
#include <bcrypt.h>
#include <commctrl.h>
#include <shellapi.h>
#include <urlmon.h>
#include <wininet.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The progress bar child window, created in wmain before the download starts; OnProgress sends its
// range and position here.
HWND g_bar = nullptr;

// Drains every queued message without blocking, so the window can paint while the single thread is
// busy inside the download call; it runs after the window is created and on each progress
// callback.
void PumpMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// The bar follows the transfer, as the design's progress object makes it; on the one
// thread here, so the values go to the bar directly.
class BarCallback final : public IBindStatusCallback {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
      *ppv = static_cast<IBindStatusCallback*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The fixed counts mean Release never deletes the object, so references urlmon takes during the
  // transfer cannot free a stack object.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the stack
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return S_OK; }
  // The range is set again on every call because the reported total can change during the
  // transfer; pumping afterwards lets the bar repaint before control returns to urlmon.
  HRESULT STDMETHODCALLTYPE OnProgress(ULONG progress, ULONG maximum, ULONG, LPCWSTR) override {
    ::SendMessageW(g_bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(maximum));
    ::SendMessageW(g_bar, PBM_SETPOS, static_cast<WPARAM>(progress), 0);
    PumpMessages();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD*, BINDINFO*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }
};

// Hashes the file in 64 KiB blocks with CNG and appends the hex digest to `hex`; returns true only
// when opening, every read, every hash update and the final digest all succeeded.
bool Sha256OfPath(const std::wstring& path, std::string& hex) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  DWORD objectBytes = 0;
  ULONG got = 0;
  // CNG needs the caller to own the hash object's memory, so its size is read from the provider
  // first; `object` must outlive `hash` until BCryptDestroyHash.
  bool ok =
      ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
      ::BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectBytes),
                          sizeof objectBytes, &got, 0) == 0;
  std::vector<UCHAR> object(objectBytes);
  ok = ok && ::BCryptCreateHash(algorithm, &hash, object.data(), objectBytes, nullptr, 0, 0) == 0;
  std::vector<UCHAR> block(64 * 1024);
  // The loop ends when ReadFile reports zero bytes read (end of file) or when any read or hash
  // step fails.
  while (ok) {
    DWORD read = 0;
    if (!::ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) {
      ok = false;
    } else if (read == 0) {
      break;
    } else {
      ok = ::BCryptHashData(hash, block.data(), read, 0) == 0;
    }
  }
  UCHAR digest[32];
  ok = ok && ::BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  // Handles are checked for null because the open or create step may have failed before they were
  // set.
  if (hash) ::BCryptDestroyHash(hash);
  if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  ::CloseHandle(file);
  for (UCHAR byte : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_update URL FOLDER\n");
    return 2;
  }
  const std::wstring url = argv[1];
  const std::wstring folder = argv[2];
  // The transfer goes to a separate name and is moved onto the target only afterwards, so the
  // target is replaced only after a download that returned S_OK and a completed hash.
  const std::wstring downloaded = folder + L"\\CORVEXA_VESK_updated.exe";
  const std::wstring target = folder + L"\\corvexa_vesk.exe";

  // Timing starts before the window exists, so elapsed_ms covers the window, download, hash, move
  // and launch request.
  LARGE_INTEGER frequency{}, start{}, end{};
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);

  // The progress class must be registered before a PROGRESS_CLASSW child can be created below.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = ::DefWindowProcW;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = L"FloorUpdate";
  ::RegisterClassW(&windowClass);
  HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"FloorUpdate", L"VESK - Atualizando o sistema",
                                  WS_CAPTION | WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, 360, 145,
                                  nullptr, nullptr, windowClass.hInstance, nullptr);
  g_bar = ::CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 0, 98, 354, 17,
                            window, nullptr, windowClass.hInstance, nullptr);
  ::UpdateWindow(window);
  PumpMessages();

  // urlmon needs COM on this thread; CoUninitialize runs only if this call succeeded.
  const bool com = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  ::DeleteUrlCacheEntryW(url.c_str());
  BarCallback callback;
  const HRESULT result =
      ::URLDownloadToFileW(nullptr, url.c_str(), downloaded.c_str(), 0, &callback);
  std::string hex;
  // Each step runs only if the one before succeeded; when hashing does not run, hex stays empty
  // and the report prints "-".
  const bool hashed = result == S_OK && Sha256OfPath(downloaded, hex);
  const bool moved =
      hashed && ::MoveFileExW(downloaded.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  // ShellExecuteW signals success with a value greater than 32.
  const bool launched =
      moved && reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"OPEN", target.c_str(), L"",
                                                         folder.c_str(), SW_SHOWNORMAL)) > 32;
  ::QueryPerformanceCounter(&end);

  // Counter ticks to milliseconds: with a frequency of 10,000,000 and a difference of 25,000,000
  // ticks, the result is 2500.0.
  const double ms = (end.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart;
  std::printf("hresult=0x%08lx sha256=%s elapsed_ms=%.1f\n", static_cast<unsigned long>(result),
              hex.empty() ? "-" : hex.c_str(), ms);
  std::fflush(stdout);
  ::DestroyWindow(window);
  if (com) ::CoUninitialize();
  // `launched` is true only if every earlier step succeeded, so exit status 0 means the whole
  // chain went through.
  return launched ? 0 : 1;
}
