#pragma once
// The application descriptor and the table of applications this updater serves.
#include <string>
#include <string_view>

struct TAplicativo {
  std::wstring Nome;        // the application's key, shown in captions and messages
  std::wstring Exe;         // file name of the installed executable
  std::wstring UpdatedExe;  // file name the download is stored under until it replaces Exe
};

// The built-in row whose key equals `key` exactly (case-sensitive), or nullptr.
const TAplicativo* FindSupportedApplication(std::wstring_view key);
