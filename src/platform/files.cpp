#include "platform/files.h"

namespace {

bool HasWildcard(const std::wstring& path) {
  return path.find_first_of(L"*?") != std::wstring::npos;
}

// Attributes of a file that cannot be queried directly because someone holds it open
// without sharing (GetFileAttributesW then fails with a sharing violation): the folder
// listing still has them.
bool AttributesFromListing(const std::wstring& path, DWORD& attributes) {
  if (HasWildcard(path)) return false;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  ::FindClose(find);
  attributes = data.dwFileAttributes;
  return true;
}

// A link to a file: present when its target is a file that opens for reading, or that
// someone holds open so it cannot be opened now.
bool LinkTargetIsFile(const std::wstring& path) {
  UniqueFileHandle target(::CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(target.get(), &info)) return true;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

bool FileExistsFollowingLinks(const std::wstring& path) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return false;
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (::GetLastError() != ERROR_SHARING_VIOLATION) return false;
    if (!AttributesFromListing(path, attributes)) return true;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return LinkTargetIsFile(path);
  return true;
}

UniqueFileHandle OpenForVerification(const std::wstring& path) {
  return UniqueFileHandle(::CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool DeleteUnsharedFile(const std::wstring& path) {
  UniqueFileHandle file(::CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  if (!file) return false;
  file.reset();  // the last handle: the file goes now
  return ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}
