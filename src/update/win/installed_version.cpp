#include "update/win/installed_version.h"

#include "platform/files.h"

std::optional<FileVersion> InstalledFileVersion(const std::wstring& path) {
  const std::optional<ReadOnlyFileView> file = MapPlainFileReadOnly(path);
  if (!file) return std::nullopt;
  return ReadPeFileVersion(file->bytes());
}
