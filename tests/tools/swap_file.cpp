// swap_file PATH AWAY TEXT: what an attacker with write access to the folder does between
// the updater's check and its move: renames PATH to AWAY, then writes TEXT into a new file
// under PATH. Prints "moved" or "not moved: error N", then "written" or "not written:
// error N", and exits with 0 when both were done, 1 otherwise (2 for a bad command line).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: swap_file PATH AWAY TEXT\n");
    return 2;
  }
  bool done = true;
  if (MoveFileW(argv[1], argv[2])) {
    std::printf("moved\n");
  } else {
    std::printf("not moved: error %lu\n", GetLastError());
    done = false;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  const std::string text(argv[3], argv[3] + std::wcslen(argv[3]));  // ASCII texts only
  if (file != INVALID_HANDLE_VALUE &&
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size()) {
    std::printf("written\n");
  } else {
    std::printf("not written: error %lu\n", GetLastError());
    done = false;
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  std::fflush(stdout);
  return done ? 0 : 1;
}
