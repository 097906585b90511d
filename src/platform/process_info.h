#pragma once
// Facts about the running program.
#include <functional>
#include <string>

// The full path of the updater's own executable, read up to the system's limit of 32,768
// UTF-16 units; empty when it cannot be read. The one place that reads it.
std::wstring OwnExecutablePath();

// The folder of the updater's own executable (DirectoryOfPath of its full path): no
// trailing backslash, except in a drive's root folder. Throws
// Error(kUpdaterFolderUnknownText) when the path cannot be read or names no folder,
// so that no file is ever looked for relative to some other folder.
std::wstring DiretorioAplicacao();

// The reading loop of OwnExecutablePath over a reader with GetModuleFileNameW's contract:
// read(buffer, size) gives the length copied, 0 on failure, and `size` when the buffer was
// too small. The buffer grows from MAX_PATH up to 32,768 units; empty when that is not
// enough or the reader fails.
std::wstring ReadGrowingPath(const std::function<unsigned long(wchar_t*, unsigned long)>& read);
