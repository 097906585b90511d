#include "platform/processes.h"

#include "platform/win_handles.h"  // windows.h, before tlhelp32.h

#include <tlhelp32.h>

#include <cwchar>
#include <string_view>

#include "update/paths.h"

void EncerrarProcesso(const std::wstring& exe) {
  const UniqueSnapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;

  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    std::wstring_view image(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
    if (!ImageNameMatches(image, exe)) continue;
    UniqueNullHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    if (process) ::TerminateProcess(process.get(), 0);
  }
}
