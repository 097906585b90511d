/*
 * Opens a name as a plain file shared only with readers, sorts failures into absent and
 * unreadable, and reads ranges of it through positioned ReadFile calls. Open is the only way to
 * get an object. It records the size once, and ReadAt refuses any object that did not open.
 */
#include "platform/read_only_file.h"

ReadOnlyFile ReadOnlyFile::Open(const std::wstring& path) {
  // With an embedded null, c_str would name a shorter path than the one given, so such a name is
  // refused before CreateFileW sees it.
  if (path.empty() || path.find(L'\0') != std::wstring::npos) {
    return ReadOnlyFile(State::Unreadable, ERROR_INVALID_NAME);
  }
  UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return ReadOnlyFile(absent ? State::Absent : State::Unreadable, error);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return ReadOnlyFile(State::Unreadable, ::GetLastError());
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return ReadOnlyFile(State::Unreadable, ERROR_CANT_ACCESS_FILE);
  }
  ReadOnlyFile opened(State::Open, 0);
  opened.file_ = std::move(file);
  // The two 32-bit halves make the size: high 1 and low 5 give 4,294,967,301.
  opened.size_ = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  return opened;
}

DWORD ReadOnlyFile::ReadAt(uint64_t offset, void* buffer, size_t length) const {
  if (state_ != State::Open) return ERROR_INVALID_HANDLE;
  auto* at = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // ReadFile takes a DWORD count, so each call asks for at most kPieceBytes; 2.5 MiB takes three
    // calls.
    const DWORD piece = static_cast<DWORD>(length < kPieceBytes ? length : kPieceBytes);
    OVERLAPPED place{};
    // Each read carries its own offset in the OVERLAPPED instead of relying on the handle's file
    // pointer.
    place.Offset = static_cast<DWORD>(offset);
    place.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(file_.get(), at, piece, &got, &place)) return ::GetLastError();
    // A successful read of zero bytes means the file ended short; without this check the loop
    // would never finish.
    if (got == 0) return ERROR_HANDLE_EOF;
    at += got;
    offset += got;
    length -= got;
  }
  return 0;
}

DWORD ReadOnlyFile::ReadAt(uint64_t offset, size_t length, std::string& bytes) const {
  bytes.assign(length, '\0');
  return ReadAt(offset, bytes.data(), length);
}
