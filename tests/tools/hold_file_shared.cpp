// hold_file_shared PATH SHARE [SECONDS]: keeps PATH open for reading with the sharing SHARE,
// where SHARE is "none" or letters from "r" (read), "w" (write), "d" (delete). Prints
// "holding" once it has the file, then waits SECONDS (default 60, at most 600) and exits
// with 0; exit 1 when the file cannot be opened. hold_file always shares for reading; the
// fault tests also need a holder that shares nothing, so that not even a writer or a
// reader may open the file.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hold_file_shared PATH none|[r][w][d] [SECONDS]\n");
    return 2;
  }
  DWORD share = 0;
  if (std::wcscmp(argv[2], L"none") != 0) {
    for (const wchar_t* c = argv[2]; *c; ++c) {
      switch (*c) {
        case L'r': share |= FILE_SHARE_READ; break;
        case L'w': share |= FILE_SHARE_WRITE; break;
        case L'd': share |= FILE_SHARE_DELETE; break;
        default:
          std::fprintf(stderr, "bad sharing %ls\n", argv[2]);
          return 2;
      }
    }
  }
  long seconds = argc > 3 ? std::wcstol(argv[3], nullptr, 10) : 60;
  if (seconds < 0) seconds = 0;
  if (seconds > 600) seconds = 600;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open: error %lu\n", GetLastError());
    return 1;
  }
  std::printf("holding\n");
  std::fflush(stdout);
  for (long tick = 0; tick < seconds * 10; ++tick) Sleep(100);
  CloseHandle(file);
  return 0;
}
