// A stand-in for the application, for the Windows tests.
//
//   fake_vesk [seconds]
//
// Appends the line "<version>|<own path>|<working directory>|-|<arguments>|<show>" to
// fake_vesk_started.txt in its working directory as the first thing it does, so that a
// measure of how long it took to be started ends there and not after the hashing that
// follows (the benchmark's release is 64 MiB); then the same line with "-" replaced by the
// FNV-1a of its own bytes, the full record (so a test can see that it was started, where,
// which build of it ran and how). Then prints "fake_vesk <version> started as <own file
// name>", sleeps for `seconds` (default 60, at most 600) and exits with code 7, so an exit
// code of 0 means someone terminated it.
// <arguments> is its command line after its own name, blanks in front dropped (empty when
// it got none); <show> is STARTUPINFO's wShowWindow in decimal when STARTF_USESHOWWINDOW
// is set (1 is SW_SHOWNORMAL), else "-".
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/process_info.h"
#include "platform/kernel_handles.h"
#include "base/text.h"

#ifndef FAKE_VESK_VERSION
#define FAKE_VESK_VERSION L"1.0.0"
#endif

namespace {

std::wstring WorkingDirectory() {
  wchar_t buffer[32768];
  DWORD length = GetCurrentDirectoryW(32768, buffer);
  return std::wstring(buffer, length < 32768 ? length : 0);
}

uint32_t HashOfFile(const std::wstring& path) {
  uint32_t hash = 2166136261u;
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return 0;
  unsigned char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got; ++i) hash = (hash ^ buffer[i]) * 16777619u;
  }
  return hash;
}

// The command line after the program's name, by the runtime's rule for that name: a
// quoted stretch, or everything up to the first blank or tab.
std::wstring ArgumentsText() {
  const wchar_t* p = GetCommandLineW();
  if (*p == L'"') {
    for (++p; *p && *p != L'"'; ++p) {
    }
    if (*p == L'"') ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

std::wstring ShowCommand() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  if (!(startup.dwFlags & STARTF_USESHOWWINDOW)) return L"-";
  return std::to_wstring(startup.wShowWindow);
}

void AppendMarker(const std::wstring& line) {
  UniqueFileHandle file(CreateFileW(L"fake_vesk_started.txt", FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                                    nullptr));
  if (!file) return;
  std::string bytes = Utf8(line + L"\r\n");
  DWORD written = 0;
  WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring path = OwnExecutablePath();
  const std::wstring where = path + L"|" + WorkingDirectory() + L"|";
  const std::wstring how = L"|" + ArgumentsText() + L"|" + ShowCommand();
  AppendMarker(std::wstring(FAKE_VESK_VERSION) + L"|" + where + L"-" + how);

  long seconds = 60;
  if (argc > 1) seconds = std::wcstol(argv[1], nullptr, 10);
  if (seconds < 0) seconds = 0;
  if (seconds > 600) seconds = 600;

  const size_t slash = path.find_last_of(L"\\:");
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  wchar_t hash[16];
  std::swprintf(hash, 16, L"%08x", HashOfFile(path));

  AppendMarker(std::wstring(FAKE_VESK_VERSION) + L"|" + where + hash + how);
  std::printf("fake_vesk %s started as %s\n", Utf8(FAKE_VESK_VERSION).c_str(), Utf8(name).c_str());
  std::fflush(stdout);

  for (long tick = 0; tick < seconds * 10; ++tick) Sleep(100);
  return 7;
}
