// startup_probe: the updater's start-up guards, each in a process of its own, since both
// change or hold something process-wide.
//
//   startup_probe dll [--unrestricted] NAME
//       Restricts the DLL search as the updater does (unless --unrestricted), then loads
//       NAME with LoadLibraryW. Exit status 0 when it loaded, else GetLastError (126: not
//       found).
//   startup_probe claim FOLDER
//       Takes the folder's claim as the updater does. Exit status 0 when it got it, 3 when
//       another process holds it.
#include <windows.h>

#include <string>

#include "platform/dll_search.h"
#include "platform/folder_claim.h"

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"dll" && argc >= 3) {
    const bool unrestricted = std::wstring(argv[2]) == L"--unrestricted";
    if (unrestricted && argc < 4) return 2;
    if (!unrestricted) RestrictDllSearchToSystem();
    HMODULE module = ::LoadLibraryW(argv[unrestricted ? 3 : 2]);
    if (module) return 0;
    const DWORD error = ::GetLastError();
    return error ? static_cast<int>(error) : 1;
  }
  if (command == L"claim" && argc == 3) {
    const FolderClaim claim(argv[2]);
    return claim.HeldElsewhere() ? 3 : 0;
  }
  return 2;
}
