#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
  const UniqueFindHandle find(::FindFirstFileW(path.c_str(), &data));
  if (!find) return false;
  attributes = data.dwFileAttributes;
  return true;
}

}  // namespace

DWORD RemoveNameOnly(const std::wstring& path) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return ERROR_INVALID_NAME;
  // The name itself, a link included; backup semantics only to see a directory, which is
  // refused. Shared with nobody first; a file that others have open can still go when
  // every one of them shares deletion (a scanner, an indexer).
  auto open = [&](DWORD sharing) {
    return UniqueFileHandle(::CreateFileW(
        path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, sharing, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  };
  UniqueFileHandle name = open(0);
  const bool othersHoldIt = !name && ::GetLastError() == ERROR_SHARING_VIOLATION;
  if (othersHoldIt) name = open(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!name) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(name.get(), &info)) return ::GetLastError();
  const DWORD attributes = info.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return ERROR_DIRECTORY;
  }
  // A read-only file cannot be marked for deletion; the attribute belongs to the file, so
  // it is set again below for the other names that keep it.
  const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                         FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  auto setAttributes = [&](DWORD wanted) {
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes = wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(name.get(), FileBasicInfo, &basic, sizeof basic) != FALSE;
  };
  if (readOnly && !setAttributes(attributes & settable & ~FILE_ATTRIBUTE_READONLY)) {
    return ::GetLastError();
  }
  // While others have the file open, a deleted name stays until they let go, and nothing
  // new can be made under it: it is moved aside first, to a name of its own in the folder
  // that goes with the file.
  DWORD error = 0;
  if (othersHoldIt) {
    const std::wstring aside = path + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(::GetTickCount64()) + L".deleted";
    error = RenameByHandle(name.get(), aside, /*replace*/ false);
  }
  if (error == 0) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(name.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition)) {
      error = ::GetLastError();
    }
  }
  // Left as it was when it stays, and for the other names of the file when it goes.
  if (readOnly && (error != 0 || info.nNumberOfLinks > 1)) setAttributes(attributes & settable);
  if (error != 0) return error;
  name.reset();  // the name goes now, or has gone aside
  return AttributesOfName(path) ? static_cast<DWORD>(ERROR_DELETE_PENDING) : 0;
}

std::optional<DWORD> AttributesOfName(const std::wstring& path) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return std::nullopt;
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return attributes;
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return std::nullopt;
    case ERROR_SHARING_VIOLATION:
      if (AttributesFromListing(path, attributes)) return attributes;
      return static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    default:
      // Something is there that we may not look at: let the rename find out.
      return static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  }
}

UniqueFileHandle OpenForReplacement(const std::wstring& path) {
  return UniqueFileHandle(::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool IsSinglePlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return false;
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  return (info.dwFileAttributes & refused) == 0 && info.nNumberOfLinks == 1;
}

DWORD RenameByHandle(HANDLE file, const std::wstring& target, bool replace) {
  if (target.empty() || target.find(L'\0') != std::wstring::npos) return ERROR_INVALID_NAME;
  const size_t nameBytes = target.size() * sizeof(wchar_t);
  // The name follows the fixed part, NUL-terminated although the length is given.
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes +
                                    sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.data(), nameBytes);
  if (::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
    return 0;
  }
  return ::GetLastError();
}
