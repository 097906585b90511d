#pragma once
// How an unhandled error is presented in the error box.
#include <string>
#include <string_view>

// A full stop is added when the last unit's code is above that of "."; "" stays "".
std::wstring ErrorBoxText(std::wstring message);

// The program's title from its executable path: the file name up to its first dot, every
// letter after the first in lower case ("...\CorvexaVESKUpdate.exe" gives "Corvexaveskupdate").
std::wstring ApplicationTitle(std::wstring_view executablePath);
