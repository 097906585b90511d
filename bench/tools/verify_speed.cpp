// verify_speed FILE STATEMENT [REPEAT]: times the updater's release check on FILE and its
// release statement, REPEAT times (default 5, at most 50) on one open handle: the statement
// checked against the compiled-in keys for the version it names, then the file's size and
// SHA-256 against what it announces. Prints one line per pass
//   pass=N ok=0|1 ms=T mib_s=R
// and then "first_ms=T median_ms=T median_mib_s=R bytes=N" where the median leaves out the
// first pass (it also pays for loading the crypto providers). Exit 0 when every pass said ok.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/read_only_file.h"
#include "update/release_statement.h"
#include "update/win/cng_crypto.h"
#include "update/win/cng_statement_checker.h"
#include "update/win/release_keys.h"

namespace {

std::optional<std::string> ReadWhole(const wchar_t* path) {
  UniqueFileHandle file(
      ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  // A statement is a few hundred bytes; the cap keeps a wrong argument from filling memory.
  while (bytes.size() < (1u << 20) &&
         ::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    bytes.append(buffer, got);
  }
  return bytes;
}

// The check the worker and the installation make between them.
bool CheckRelease(HANDLE file, const std::string& statement,
                  const StatementSignatureChecker& checker) {
  const std::optional<ReleaseStatement> decoded = DecodeReleaseStatement(statement);
  if (!decoded) return false;
  const StatementCheck check = CheckReleaseStatement(
      statement, checker, L"VESK", VersionText(decoded->version), L"", kNoInstalledFile);
  if (check.verdict != StatementVerdict::Accepted) return false;
  LARGE_INTEGER size{};
  Sha256Digest digest{};
  return ::GetFileSizeEx(file, &size) &&
         static_cast<uint64_t>(size.QuadPart) == check.expected.size &&
         Sha256OfFile(file, digest) && digest == check.expected.sha256;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: verify_speed FILE STATEMENT [REPEAT]\n");
    return 2;
  }
  long repeat = argc > 3 ? std::wcstol(argv[3], nullptr, 10) : 5;
  repeat = std::clamp(repeat, 1L, 50L);
  const std::optional<std::string> statement = ReadWhole(argv[2]);
  const ReadOnlyFile opened = ReadOnlyFile::Open(argv[1]);
  const HANDLE file = opened.handle();
  if (!statement || opened.state() != ReadOnlyFile::State::Open) {
    std::printf("cannot read the file or the statement: error %lu\n", ::GetLastError());
    return 2;
  }
  LARGE_INTEGER size{};
  ::GetFileSizeEx(file, &size);
  const double mib = size.QuadPart / (1024.0 * 1024.0);

  LARGE_INTEGER frequency{};
  ::QueryPerformanceFrequency(&frequency);
  const CngStatementChecker checker(CompiledInReleaseKeys());
  std::vector<double> times;
  bool allOk = true;
  for (long pass = 1; pass <= repeat; ++pass) {
    LARGE_INTEGER start{}, end{};
    ::QueryPerformanceCounter(&start);
    const bool ok = CheckRelease(file, *statement, checker);
    ::QueryPerformanceCounter(&end);
    const double ms = (end.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart;
    times.push_back(ms);
    allOk = allOk && ok;
    std::printf("pass=%ld ok=%d ms=%.1f mib_s=%.1f\n", pass, ok ? 1 : 0, ms, mib * 1000.0 / ms);
  }
  std::vector<double> rest(times.begin() + (times.size() > 1 ? 1 : 0), times.end());
  std::sort(rest.begin(), rest.end());
  const double median = rest.size() % 2 ? rest[rest.size() / 2]
                                        : (rest[rest.size() / 2 - 1] + rest[rest.size() / 2]) / 2;
  std::printf("first_ms=%.1f median_ms=%.1f median_mib_s=%.1f bytes=%lld\n", times.front(), median,
              mib * 1000.0 / median, static_cast<long long>(size.QuadPart));
  std::fflush(stdout);
  return allOk ? 0 : 1;
}
