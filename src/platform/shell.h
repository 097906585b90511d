#pragma once
// Starting the application.
#include <string>

// ShellExecuteW "OPEN" of `path` with no parameters, in `workingDirectory`, shown
// normally. The result is not examined.
void StartApplication(const std::wstring& path, const std::wstring& workingDirectory);
