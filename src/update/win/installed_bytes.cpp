/*
 * Opens the file as ReadOnlyFile, maps its state onto InstalledState, refuses a size over maxBytes
 * before allocating anything, then reads the file in one ReadAt from offset zero; any nonzero
 * result from that read marks it Unreadable.
 */
#include "update/win/installed_bytes.h"

#include "platform/read_only_file.h"

InstalledFile ReadInstalledFile(const std::wstring& path, uint64_t maxBytes) {
  InstalledFile file;
  // The same open as the floor's: the name itself, no link followed, readers only.
  const ReadOnlyFile source = ReadOnlyFile::Open(path);
  switch (source.state()) {
    case ReadOnlyFile::State::Absent: file.state = InstalledState::Absent; return file;
    case ReadOnlyFile::State::Unreadable: file.state = InstalledState::Unreadable; return file;
    case ReadOnlyFile::State::Open: break;
  }
  if (source.size() > maxBytes) {
    file.state = InstalledState::TooLarge;
    return file;
  }
  std::string bytes;
  if (source.ReadAt(0, static_cast<size_t>(source.size()), bytes) != 0) {
    file.state = InstalledState::Unreadable;
    return file;
  }
  file.state = InstalledState::Read;
  file.bytes = std::move(bytes);
  return file;
}
