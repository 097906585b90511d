#include "platform/folder_claim.h"

#include "update/instance_name.h"

std::wstring FolderClaimName(const std::wstring& folder) {
  std::wstring folded = folder;
  if (!folder.empty()) {
    const int length = static_cast<int>(folder.size());
    const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, folder.c_str(), length,
                                    folded.data(), length, nullptr, nullptr, 0);
    // Upper-casing keeps the length in UTF-16; should it not, the older mapping serves.
    if (got != length) {
      folded = folder;
      ::CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
    }
  }
  return FolderMutexName(folded);
}

FolderClaim::FolderClaim(const std::wstring& folder) {
  const std::wstring name = FolderClaimName(folder);
  mutex_.reset(::CreateMutexW(nullptr, FALSE, name.c_str()));
  const DWORD error = ::GetLastError();
  heldElsewhere_ = mutex_ ? error == ERROR_ALREADY_EXISTS : error == ERROR_ACCESS_DENIED;
}
