#include "update/win/folder_claim.h"

#include "platform/case_mapping.h"

std::optional<FolderIdentity> ReadFolderIdentity(const std::wstring& folder) {
  // Attributes only: no right on the folder's contents is needed, and every sharing mode
  // is allowed so no one else's work on the folder is disturbed.
  const UniqueFileHandle handle(::CreateFileW(
      folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  FolderIdentity identity;
  identity.volumeSerial = info.dwVolumeSerialNumber;
  identity.fileIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return identity;
}

namespace {

std::wstring ClaimName(ObjectNamespace where, const std::optional<FolderIdentity>& identity,
                       const std::wstring& folder) {
  return identity ? FolderMutexName(where, *identity)
                  : FolderMutexName(where, UpperCaseInvariant(folder));
}

// A mutex of that name that we did not get: another user's claim when it exists.
bool ExistsWithoutAccess(const std::wstring& name) {
  const UniqueNullHandle opened(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  return opened || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::wstring FolderClaimName(ObjectNamespace where, const std::wstring& folder) {
  return ClaimName(where, ReadFolderIdentity(folder), folder);
}

FolderClaim::FolderClaim(const std::wstring& folder) {
  // Both names from one reading of the identity, so they cannot name two folders.
  const std::optional<FolderIdentity> identity = ReadFolderIdentity(folder);
  const std::wstring global = ClaimName(ObjectNamespace::kGlobal, identity, folder);
  mutex_.reset(::CreateMutexW(nullptr, FALSE, global.c_str()));
  DWORD error = ::GetLastError();
  if (mutex_) {
    heldElsewhere_ = error == ERROR_ALREADY_EXISTS;
    return;
  }
  // Access denied on Global\ is either another user's claim, or Global\ refused to us
  // altogether (no such object then): only the latter falls back to this session's claim.
  if (error == ERROR_ACCESS_DENIED && ExistsWithoutAccess(global)) {
    heldElsewhere_ = true;
    return;
  }
  const std::wstring local = ClaimName(ObjectNamespace::kLocal, identity, folder);
  mutex_.reset(::CreateMutexW(nullptr, FALSE, local.c_str()));
  error = ::GetLastError();
  heldElsewhere_ = mutex_ ? error == ERROR_ALREADY_EXISTS : error == ERROR_ACCESS_DENIED;
}
