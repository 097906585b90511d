#include "platform/dll_search.h"

#include <atomic>
#include <iterator>
#include <mutex>

namespace {

// Whether RestrictDllSearchToSystem applied SetDefaultDllDirectories.
std::atomic<bool> searchRestricted{false};

// One for each entry of kLaterLoadUsers, in its order.
std::once_flag prepared[std::size(kLaterLoadUsers)];

// The index of `dll`'s entry in kLaterLoadUsers, or -1.
int FindUser(const wchar_t* dll) {
  for (size_t i = 0; i < std::size(kLaterLoadUsers); ++i) {
    if (::lstrcmpiW(kLaterLoadUsers[i].dll, dll) == 0) return static_cast<int>(i);
  }
  return -1;
}

// LOAD_LIBRARY_SEARCH_SYSTEM32 came with AddDllDirectory: where kernel32 exports it, LoadLibraryExW
// takes the flag (Microsoft's documented test).
bool HasSearchFlags() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel && ::GetProcAddress(kernel, "AddDllDirectory");
}

// `dll` from the system folder, as LoadSystemLibrary says, without its later loads.
HMODULE LoadFromSystemFolder(const wchar_t* dll) noexcept {
  if (HasSearchFlags()) return ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(folder, length);
  if (path.back() != L'\\') path += L'\\';
  path += dll;
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

bool RestrictDllSearchToSystem() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto setDefault =
      kernel ? reinterpret_cast<SetDefaultDllDirectoriesFn>(
                   reinterpret_cast<void*>(::GetProcAddress(kernel, "SetDefaultDllDirectories")))
             : nullptr;
  const bool strict = setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!strict) ::SetDllDirectoryW(L"");
  searchRestricted = strict;
  return strict;
}

HMODULE LoadSystemLibrary(const wchar_t* dll) noexcept {
  // What it will load by name is there before it.
  PrepareLaterLoads(dll);
  return LoadFromSystemFolder(dll);
}

std::vector<std::wstring> LaterLoads(const wchar_t* user, bool restricted) {
  std::vector<std::wstring> dlls;
  const int found = FindUser(user);
  if (found < 0) return dlls;
  for (const LaterLoad& load : kLaterLoadUsers[found].loads) {
    if (load.unrestricted || !restricted) dlls.push_back(load.dll);
  }
  return dlls;
}

void PrepareLaterLoads(const wchar_t* user) noexcept {
  const int found = FindUser(user);
  if (found < 0) return;
  try {
    std::call_once(prepared[found], [user] {
      // Each is loaded by full path (or with LOAD_LIBRARY_SEARCH_SYSTEM32) and stays loaded; one
      // that is missing is left to its user, which copes or fails as it would have anyway.
      for (const std::wstring& dll : LaterLoads(user, searchRestricted))
        LoadFromSystemFolder(dll.c_str());
    });
  } catch (...) {
    // call_once reports a failure to start a thread wait as an exception; nothing else throws.
  }
}
