// hold_file PATH [SECONDS]: keeps PATH open for reading while sharing it for reading only,
// so no other process can delete, rename or write it; prints "holding" once it has the
// file, then waits SECONDS (default 60, at most 600) and exits with 0. Exit 1 when the file
// cannot be opened. The end-to-end tests use it as a process, of another name than the
// application, that holds the installed executable.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hold_file PATH [SECONDS]\n");
    return 2;
  }
  long seconds = argc > 2 ? std::wcstol(argv[2], nullptr, 10) : 60;
  if (seconds < 0) seconds = 0;
  if (seconds > 600) seconds = 600;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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
