// startup_probe: the updater's start-up guards, each in a process of its own, since both
// change or hold something process-wide.
//
//   startup_probe dll [--unrestricted] NAME
//       Restricts the DLL search as the updater does (unless --unrestricted), then loads
//       NAME with LoadLibraryW. Exit status 0 when it loaded, else GetLastError (126: not
//       found).
//   startup_probe claim [--hold] FOLDER
//       Takes the folder's claim as the updater does. Exit status 0 when it got it, 3 when
//       another process holds it, 4 when it went on without (the folder refused the file).
//       With --hold, prints "holding" once it has it and keeps it for up to 60 s.
//   startup_probe end [--worker] FILE
//       Ends as the updater does after its message loop, with a worker still running when
//       --worker is given. A static object's destructor writes FILE, so the file shows
//       whether static destructors ran. Exit status 0 either way.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/dll_search.h"
#include "platform/thread.h"
#include "update/win/folder_claim.h"

namespace {

std::wstring witnessFile;

// Destroyed with the program's statics; it leaves a file behind to show it.
struct StaticsWitness {
  ~StaticsWitness() {
    if (witnessFile.empty()) return;
    HANDLE file = ::CreateFileW(witnessFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
} witness;  // after witnessFile, so destroyed before it

// A worker in the middle of its work: still running when the program ends.
class BusyWorker : public TThread {
 protected:
  void Execute() override {
    for (int i = 0; i < 600; ++i) ::Sleep(100);
  }
};

}  // namespace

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
  if (command == L"claim" && argc >= 3) {
    const bool hold = std::wstring(argv[2]) == L"--hold";
    if (hold && argc < 4) return 2;
    const FolderClaim claim(argv[hold ? 3 : 2]);
    if (claim.HeldElsewhere()) return 3;
    if (!claim.Held()) return 4;
    if (hold) {
      std::printf("holding\n");
      std::fflush(stdout);
      for (int i = 0; i < 600; ++i) ::Sleep(100);
    }
    return 0;
  }
  if (command == L"end" && argc >= 3) {
    const bool worker = std::wstring(argv[2]) == L"--worker";
    if (worker && argc < 4) return 2;
    witnessFile = argv[worker ? 3 : 2];
    if (worker) {
      auto* busy = new BusyWorker;
      busy->FreeOnTerminate = true;
      busy->Start();
    }
    EndProcessWhileAThreadRuns();
    return 0;
  }
  return 2;
}
