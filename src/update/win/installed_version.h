#pragma once
// The installed executable's own file version, read from the file under its name.
#include <string>

#include "update/pe_version.h"

// What the version resource of the file at `path` says (ReadOnlyFile, then the headers and
// the resource section they name, each read whole and bounded as pe_version.h states).
// Absent when nothing stands under the name; NoResource for a file that carries no readable
// version resource; Unreadable for anything there that cannot be opened as a plain file
// (held without read sharing or for writing, a link or other reparse point, a directory),
// any failed read, or a file over the reading's limits.
FileVersionRead InstalledFileVersion(const std::wstring& path);
