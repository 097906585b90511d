#pragma once
// The name of the mutex that marks an updater at work in an application folder.
//
// "Local\CorvexaVESKUpdate-" followed by 16 lower-case hex digits: FNV-1a 64 over the
// folder's UTF-16 units, each fed low byte first (a code point above U+FFFF as its
// surrogate pair, so the name is the same whatever the width of wchar_t). The folder
// must already be case-folded by the caller with the system's own mapping: kernel object
// names are case-sensitive, folder names are not. A backslash is allowed in such a name
// only after "Local\", which is why the folder appears as a digest and not as text.
#include <string>
#include <string_view>

std::wstring FolderMutexName(std::wstring_view caseFoldedFolder);
