// min_download URL FILE: the least a program of this design can do to fetch a release:
// one URLDownloadToFileW, no progress callback. Prints "hresult=0x... elapsed_ms=N" (the
// call alone, timed with the performance counter) and exits 0 when the call returned S_OK.
//
// The cache entry for URL is dropped first, untimed, as the updater does, so a repeated run
// fetches over the network again instead of copying a cached file.
#include <windows.h>
#include <urlmon.h>
#include <wininet.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: min_download URL FILE\n");
    return 2;
  }
  // urlmon's monikers want COM on the calling thread, as in the updater's worker.
  const bool com = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  ::DeleteUrlCacheEntryW(argv[1]);

  LARGE_INTEGER frequency{}, start{}, end{};
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  const HRESULT result = ::URLDownloadToFileW(nullptr, argv[1], argv[2], 0, nullptr);
  ::QueryPerformanceCounter(&end);

  const double ms = (end.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart;
  std::printf("hresult=0x%08lx elapsed_ms=%.1f\n", static_cast<unsigned long>(result), ms);
  std::fflush(stdout);
  if (com) ::CoUninitialize();
  return result == S_OK ? 0 : 1;
}
