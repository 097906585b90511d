/*
 * A ReleaseFile owns the handle CreateNew opened, and every operation goes through that handle.
 * Writes append at the file pointer, Truncate empties the file and forgets its digest, and
 * RenameOnto turns the rename's error code into a RenameResult.
 */
#include "update/win/release_file.h"

#include "platform/files.h"

std::unique_ptr<ReleaseFile> ReleaseFile::CreateNew(const std::wstring& path) {
  UniqueFileHandle handle(
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return nullptr;
  return std::make_unique<ReleaseFile>(std::move(handle));
}

bool ReleaseFile::Write(const char* bytes, size_t size) {
  while (size > 0) {
    // Pieces are capped at 0x40000000 bytes so the count fits a DWORD: 3 GiB goes out as three 1
    // GiB pieces; a short write just moves on by what was written.
    const DWORD piece = static_cast<DWORD>(size < 0x40000000 ? size : 0x40000000);
    DWORD written = 0;
    // A write that takes no bytes counts as a failure, so the loop cannot spin forever.
    if (!::WriteFile(handle_.get(), bytes, piece, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool ReleaseFile::Truncate() {
  // The stored digest described the bytes being cut away; Sha256 gives nullopt until Written is
  // called again.
  digest_.reset();
  LARGE_INTEGER start{};
  return ::SetFilePointerEx(handle_.get(), start, nullptr, FILE_BEGIN) &&
         ::SetEndOfFile(handle_.get());
}

bool ReleaseFile::IsPlainFile() { return IsSinglePlainFile(handle_.get()); }

bool ReleaseFile::Flush() { return ::FlushFileBuffers(handle_.get()) != FALSE; }

std::optional<uint64_t> ReleaseFile::Size() {
  LARGE_INTEGER size{};
  // A negative size is taken as a failed query.
  if (!::GetFileSizeEx(handle_.get(), &size) || size.QuadPart < 0) return std::nullopt;
  return static_cast<uint64_t>(size.QuadPart);
}

RenameResult ReleaseFile::RenameOnto(const std::wstring& target) {
  switch (RenameByHandle(handle_.get(), target)) {
    case 0: return RenameResult::Done;
    // A target someone holds, a running image among them; also what a read-only file or a
    // directory gives, which the installation tells apart itself.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return RenameResult::InUse;
    default: return RenameResult::Failed;
  }
}
