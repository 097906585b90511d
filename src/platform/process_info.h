#pragma once
// Facts about the running program.
#include <string>

// The folder of the updater's own executable (DirectoryOfPath of its full path): no
// trailing backslash, except in a drive's root folder.
std::wstring DiretorioAplicacao();
