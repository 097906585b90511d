#include "update/win/installed_bytes.h"

#include <windows.h>

#include <algorithm>

#include "platform/kernel_handles.h"

InstalledFile ReadInstalledFile(const std::wstring& path, uint64_t maxBytes) {
  InstalledFile file;
  UniqueFileHandle handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) {
    const DWORD error = ::GetLastError();
    file.state = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                     ? InstalledState::Absent
                     : InstalledState::Unreadable;
    return file;
  }
  file.state = InstalledState::Unreadable;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return file;
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) {
    file.state = InstalledState::TooLarge;
    return file;
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t at = 0;
  while (at < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1u << 20));
    DWORD read = 0;
    if (!::ReadFile(handle.get(), &bytes[at], piece, &read, nullptr) || read == 0) return file;
    at += read;
  }
  file.state = InstalledState::Read;
  file.bytes = std::move(bytes);
  return file;
}
