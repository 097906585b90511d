/*
 * Enumerates a process snapshot to open every running copy of an image name, and waits on such
 * handles in a single call. OpenProcessesNamed yields owned handles with terminate and wait
 * rights, and their raw values go to WaitForAllToEnd.
 */
#include "platform/processes.h"

#include <tlhelp32.h>  // after windows.h

#include <cwchar>
#include <string_view>

#include "base/paths.h"

std::vector<UniqueNullHandle> OpenProcessesNamed(const std::wstring& exe) {
  std::vector<UniqueNullHandle> processes;
  const UniqueSnapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return processes;

  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    // szExeFile is a fixed array, so wcsnlen keeps the view inside it even if a name fills it with
    // no terminator.
    std::wstring_view image(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
    if (!ImageNameMatches(image, exe)) continue;
    // SYNCHRONIZE: ending starts with TerminateProcess, but only the wait tells it is over.
    UniqueNullHandle process(
        ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (process) processes.push_back(std::move(process));
  }
  return processes;
}

bool WaitForAllToEnd(const HANDLE* processes, size_t count, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return false;
  const DWORD waited =
      ::WaitForMultipleObjects(static_cast<DWORD>(count), processes, TRUE, milliseconds);
  // With bWaitAll, any WAIT_OBJECT_0 plus an index means all have ended; WAIT_TIMEOUT and
  // WAIT_FAILED lie above that range.
  return waited < WAIT_OBJECT_0 + count;
}
