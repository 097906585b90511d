// old_claim_mutex FOLDER [SECONDS]: creates, as another program could, the named mutexes
// that earlier updaters took as the claim of FOLDER, and holds them: in Global\ and Local\,
// each by the folder's identity ("CorvexaVESKUpdate-id-<8 hex digits volume serial>-<16 hex
// digits file index>") and by its text ("CorvexaVESKUpdate-path-<16 hex digits>", FNV-1a 64
// over the folder's UTF-16 units upper-cased with the invariant mapping, low byte first),
// exactly as those updaters formed them. Prints each name and "holding" once all exist, then
// waits SECONDS (default 120, at most 600) and exits with 0; exit 1 when one cannot be
// created, 2 on bad usage. The end-to-end tests show that a squatted name no longer keeps an
// update out.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/case_mapping.h"
#include "platform/kernel_handles.h"

namespace {

std::wstring Hex(uint64_t value, int digits) {
  std::wstring text;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    text.push_back(L"0123456789abcdef"[(value >> shift) & 0xF]);
  }
  return text;
}

std::wstring ByText(const std::wstring& folder) {
  uint64_t hash = 14695981039346656037ull;
  for (wchar_t unit : UpperCaseInvariant(folder)) {
    hash = (hash ^ (unit & 0xFFu)) * 1099511628211ull;
    hash = (hash ^ ((unit >> 8) & 0xFFu)) * 1099511628211ull;
  }
  return L"path-" + Hex(hash, 16);
}

// Empty when the folder cannot be opened: the earlier updaters then used the text alone.
std::wstring ByIdentity(const std::wstring& folder) {
  const UniqueFileHandle handle(::CreateFileW(
      folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !::GetFileInformationByHandle(handle.get(), &info)) return L"";
  const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return L"id-" + Hex(info.dwVolumeSerialNumber, 8) + L"-" + Hex(index, 16);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: old_claim_mutex FOLDER [SECONDS]\n");
    return 2;
  }
  long seconds = argc > 2 ? std::wcstol(argv[2], nullptr, 10) : 120;
  if (seconds < 0) seconds = 0;
  if (seconds > 600) seconds = 600;
  const std::wstring folder = argv[1];
  std::vector<std::wstring> forms = {ByText(folder)};
  const std::wstring identity = ByIdentity(folder);
  if (!identity.empty()) forms.push_back(identity);
  std::vector<UniqueNullHandle> held;
  for (const wchar_t* where : {L"Global\\", L"Local\\"}) {
    for (const std::wstring& form : forms) {
      const std::wstring name = where + std::wstring(L"CorvexaVESKUpdate-") + form;
      held.emplace_back(::CreateMutexW(nullptr, FALSE, name.c_str()));
      if (!held.back()) {
        std::printf("cannot create %ls: error %lu\n", name.c_str(), ::GetLastError());
        return 1;
      }
      std::printf("%ls\n", name.c_str());
    }
  }
  std::printf("holding\n");
  std::fflush(stdout);
  for (long tick = 0; tick < seconds * 10; ++tick) ::Sleep(100);
  return 0;
}
