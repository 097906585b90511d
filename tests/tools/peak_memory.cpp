// peak_memory [--limit SECONDS] COMMAND LINE...: starts the command line with CreateProcessW,
// waits for it and prints one line
//   exit_code=N peak_working_set=BYTES source=after-exit|polled polls=N elapsed_ms=N
// PeakWorkingSetSize is read from the process handle after the exit; Wine forgets a
// process's counters once it has gone, so the value is also polled every 10 ms while it
// runs and the larger of the two is printed (source says which one it was).
// After SECONDS (default 300) the process is terminated and the exit status is 3.
// The rest of our own command line is passed on as it is, quotes included.

// GetProcessMemoryInfo from kernel32 (K32GetProcessMemoryInfo), so no psapi link is needed.
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Skips one token of a command line, as the C runtime splits it, and the blanks after it.
const wchar_t* SkipToken(const wchar_t* p) {
  bool quoted = false;
  while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
    if (*p == L'"') quoted = !quoted;
    ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

bool PeakOf(HANDLE process, SIZE_T& peak) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(process, &counters, sizeof counters)) return false;
  peak = counters.PeakWorkingSetSize;
  return peak != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  long limitSeconds = 300;
  const wchar_t* tail = SkipToken(::GetCommandLineW());
  if (argc > 2 && std::wcscmp(argv[1], L"--limit") == 0) {
    limitSeconds = std::wcstol(argv[2], nullptr, 10);
    if (limitSeconds <= 0 || limitSeconds > 3600) limitSeconds = 300;
    tail = SkipToken(SkipToken(tail));
  }
  if (!*tail) {
    std::fprintf(stderr, "usage: peak_memory [--limit SECONDS] COMMAND LINE...\n");
    return 2;
  }
  std::wstring commandLine(tail);  // CreateProcessW may write into it

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  LARGE_INTEGER frequency{}, start{}, end{};
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    std::printf("cannot start: error %lu\n", ::GetLastError());
    return 2;
  }
  ::CloseHandle(info.hThread);

  SIZE_T polled = 0;
  unsigned long polls = 0;
  const unsigned long maxPolls = static_cast<unsigned long>(limitSeconds) * 100;
  bool ended = false;
  for (unsigned long i = 0; i < maxPolls; ++i) {
    SIZE_T peak = 0;
    if (PeakOf(info.hProcess, peak)) {
      ++polls;
      if (peak > polled) polled = peak;
    }
    if (::WaitForSingleObject(info.hProcess, 10) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
  }
  ::QueryPerformanceCounter(&end);
  if (!ended) {
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, 5000);
  }

  SIZE_T afterExit = 0;
  PeakOf(info.hProcess, afterExit);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);

  const bool fromExit = afterExit >= polled && afterExit != 0;
  const double ms = (end.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart;
  std::printf("exit_code=%lu peak_working_set=%llu source=%s polls=%lu elapsed_ms=%.1f%s\n",
              static_cast<unsigned long>(code),
              static_cast<unsigned long long>(fromExit ? afterExit : polled),
              fromExit ? "after-exit" : "polled", polls, ms, ended ? "" : " timed_out=1");
  std::fflush(stdout);
  return ended ? 0 : 3;
}
