#pragma once
// The installed executable's bytes, for its digest and as the old file of a patch.
#include <cstdint>
#include <string>

#include "update/release_sequence.h"

// Reads the file under `path` whole through one handle (ReadFile, never a mapped view, so a
// file changed or cut under us is a failed read, not a fault): the name itself opened, a link
// never followed (FILE_FLAG_OPEN_REPARSE_POINT) and a reparse point or a directory refused,
// shared with readers only. Absent when nothing stands there; TooLarge above `maxBytes`;
// Unreadable for anything else that keeps it from being read to its end.
InstalledFile ReadInstalledFile(const std::wstring& path, uint64_t maxBytes);
