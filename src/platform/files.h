#pragma once
// File tests and opens used by the installation.
#include <string>

#include "platform/win_handles.h"

// True when `path` names a file. A directory counts as absent. A link is followed: a link
// to a directory counts as absent, a link to a file as present when the file can be opened
// for reading or is held open by someone else. A file held open by another process, a
// running executable included, counts as present. A malformed path, or one whose folder
// does not exist, counts as absent.
bool FileExistsFollowingLinks(const std::wstring& path);

// Opens `path` for reading while denying writers, but letting the file be renamed or
// deleted, so it can be checked and then moved into place without being changed in
// between. Empty on failure.
UniqueFileHandle OpenForVerification(const std::wstring& path);

// Deletes `path` only when nobody else has it open. DeleteFileW "succeeds" on a file that
// another process holds with delete sharing (a scanner, an indexer) and merely marks it,
// so the file vanishes later, after the new one could not take its name. Opening it
// exclusively for deletion fails instead while anyone holds it. A read-only file, a running
// executable or a denied access fail as with DeleteFileW. True when the file is gone.
bool DeleteUnsharedFile(const std::wstring& path);
