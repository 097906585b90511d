#include "platform/shell.h"

#include <windows.h>
#include <shellapi.h>

void StartApplication(const std::wstring& path, const std::wstring& workingDirectory) {
  ::ShellExecuteW(nullptr, L"OPEN", path.c_str(), L"", workingDirectory.c_str(), SW_SHOWNORMAL);
}
