// A DLL the end-to-end tests plant beside the updater under the names of system DLLs. When
// any process loads it, DllMain leaves a mark beside it: "<dll file>.<exe file>.mark" (for
// instance version.dll.CorvexaVESKUpdate.exe.mark), so a test can tell which program
// picked up which name. It exports nothing: a program that imports the real DLL's functions
// from it fails to start.
#include <windows.h>

namespace {

// The file part of a full path.
const wchar_t* FileName(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* c = path; *c; ++c) {
    if (*c == L'\\' || *c == L'/') name = c + 1;
  }
  return name;
}

void LeaveMark(HINSTANCE self) {
  wchar_t dll[MAX_PATH];
  wchar_t exe[MAX_PATH];
  const DWORD dllLength = ::GetModuleFileNameW(self, dll, MAX_PATH);
  const DWORD exeLength = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (dllLength == 0 || dllLength >= MAX_PATH || exeLength == 0 || exeLength >= MAX_PATH) return;
  wchar_t mark[3 * MAX_PATH];
  ::lstrcpyW(mark, dll);
  ::lstrcatW(mark, L".");
  ::lstrcatW(mark, FileName(exe));
  ::lstrcatW(mark, L".mark");
  HANDLE file =
      ::CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LeaveMark(self);
  return TRUE;
}
