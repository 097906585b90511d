#pragma once
// File tests and opens used by the installation.
#include <optional>
#include <string>

#include "platform/kernel_handles.h"

// Removes whatever stands under `path` by the name itself, before something is written
// there: a file, a read-only one (the attribute is cleared through the handle that deletes
// it, and given back when other names keep the file), a second name of another file, a
// link or other reparse point (the link goes, never what it points to). Nothing is written
// through the name and no link is followed. A file that others have open, all of them
// sharing deletion, is first renamed aside (`path`.<process>-<tick>.deleted, marked for
// deletion, gone once they let go); one that anyone holds without delete sharing fails with
// ERROR_SHARING_VIOLATION. ERROR_DIRECTORY for a directory, which stays; ERROR_DELETE_PENDING
// when the name is still there after the deletion. 0 when the name is gone, or nothing stood
// there; else the Windows error.
DWORD RemoveNameOnly(const std::wstring& path);

// Attributes of the name itself, a link not followed. A file someone holds without sharing
// still has them (from the folder listing); one that cannot be examined otherwise counts as
// a plain file. nullopt when nothing stands there, or the path is malformed or its folder
// missing.
std::optional<DWORD> AttributesOfName(const std::wstring& path);

// Opens the downloaded file for its check and its move into place: reading, writing and
// deletion, shared with readers only, so that nobody can write, rename or delete it while
// the handle is open. A link is opened itself, not followed. Empty on failure.
UniqueFileHandle OpenForReplacement(const std::wstring& path);

// True when `file` is one plain file: no directory, no reparse point, exactly one name.
// False also when the system cannot tell.
bool IsSinglePlainFile(HANDLE file);

// Gives the file behind `file` (opened with DELETE access) the name `target` in one step,
// replacing a file there unless `replace` is false (SetFileInformationByHandle,
// FileRenameInfo, ReplaceIfExists; error 183 for a name that exists then).
// Nothing is checked first: Wine replaces a read-only target, Windows refuses it. A target
// held open by anyone, even with delete sharing, is refused with ERROR_ACCESS_DENIED.
// 0 on success, else the Windows error.
DWORD RenameByHandle(HANDLE file, const std::wstring& target, bool replace = true);
