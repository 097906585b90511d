#pragma once
// The installed executable's own file version, read from the file under its name.
#include <optional>
#include <string>

#include "update/pe_version.h"

// The first three numbers of the file version in the version resource of the file at
// `path` (MapPlainFileReadOnly, then ReadPeFileVersion). nullopt when the name holds no
// plain file that can be mapped, or the file has no readable version resource.
std::optional<FileVersion> InstalledFileVersion(const std::wstring& path);
