#include "platform/dll_search.h"

#include <windows.h>

#include "platform/system_library.h"

namespace {

// Not KnownDLLs everywhere from Vista to 10, and loaded on demand by the system DLLs the
// program uses (comctl32, user32, gdiplus): tests/e2e/test_planted_dlls.py plants them.
constexpr const wchar_t* kLoadedForUs[] = {L"uxtheme.dll", L"windowscodecs.dll"};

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
  for (const wchar_t* dll : kLoadedForUs) LoadSystemLibrary(dll);
  return strict;
}
