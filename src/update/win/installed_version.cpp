/*
 * Reads the head of the file, lets LocatePeResources find the resource section from that head and
 * the full size, then reads just that section and parses its version resource. Each failed open or
 * read gives Unreadable.
 */
#include "update/win/installed_version.h"

#include "platform/read_only_file.h"

FileVersionRead InstalledFileVersion(const std::wstring& path) {
  const FileVersionRead unreadable{FileVersionState::Unreadable, {}};
  const ReadOnlyFile file = ReadOnlyFile::Open(path);
  switch (file.state()) {
    case ReadOnlyFile::State::Absent: return {FileVersionState::Absent, {}};
    case ReadOnlyFile::State::Unreadable: return unreadable;
    case ReadOnlyFile::State::Open: break;
  }
  std::string head;
  // A file shorter than kPeHeadBytes is read whole; a longer one only up to kPeHeadBytes.
  const uint64_t headSize = file.size() < kPeHeadBytes ? file.size() : kPeHeadBytes;
  if (file.ReadAt(0, static_cast<size_t>(headSize), head) != 0) return unreadable;
  const PeResourceSection where = LocatePeResources(head, file.size());
  // Any state but Version, NoResource among them, is returned as is with no version.
  if (where.state != FileVersionState::Version) return {where.state, {}};
  std::string section;
  if (file.ReadAt(where.offset, where.size, section) != 0) return unreadable;
  return ReadPeVersionResource(section, where);
}
