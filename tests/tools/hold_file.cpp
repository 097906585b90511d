// hold_file PATH SHARE [SECONDS]: keeps PATH open for reading with the sharing SHARE, where
// SHARE is "none" or letters from "r" (read), "w" (write), "d" (delete): "r" lets readers in
// but no process delete, rename or write it; "none" shuts even readers out; "rwd" is a
// scanner's handle. Prints "holding" once it has the file, then waits SECONDS (default 60, at
// most 600) and exits with 0; exit 1 when the file cannot be opened, 2 on bad usage. The
// Windows and end-to-end tests use it as a process, of another name than the application,
// that holds a file of the application's folder.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "platform/kernel_handles.h"

namespace {

// The sharing flags SHARE names; false when it names something else.
bool ParseSharing(const wchar_t* text, DWORD& share) {
  share = 0;
  if (std::wcscmp(text, L"none") == 0) return true;
  if (!*text) return false;
  for (const wchar_t* c = text; *c; ++c) {
    switch (*c) {
      case L'r': share |= FILE_SHARE_READ; break;
      case L'w': share |= FILE_SHARE_WRITE; break;
      case L'd': share |= FILE_SHARE_DELETE; break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD share = 0;
  if (argc < 3 || !ParseSharing(argv[2], share)) {
    std::fprintf(stderr, "usage: hold_file PATH none|[r][w][d] [SECONDS]\n");
    return 2;
  }
  long seconds = argc > 3 ? std::wcstol(argv[3], nullptr, 10) : 60;
  if (seconds < 0) seconds = 0;
  if (seconds > 600) seconds = 600;
  UniqueFileHandle file(
      ::CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) {
    std::printf("cannot open: error %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("holding\n");
  std::fflush(stdout);
  for (long tick = 0; tick < seconds * 10; ++tick) ::Sleep(100);
  return 0;
}
