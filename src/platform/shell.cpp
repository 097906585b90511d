#include "platform/shell.h"

#include <windows.h>
#include <shellapi.h>

namespace {

// The shell verb of the start. The started program cannot see it; tests check the rest.
constexpr const wchar_t* kStartVerb = L"OPEN";

}  // namespace

void StartApplication(const std::wstring& path, const std::wstring& workingDirectory) {
  ::ShellExecuteW(nullptr, kStartVerb, path.c_str(), L"", workingDirectory.c_str(), SW_SHOWNORMAL);
}
