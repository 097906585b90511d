/*
 * Names a per-folder mutex case-insensitively and creates it; the constructor records whether
 * another process already holds that name.
 */
#include "platform/folder_claim.h"

#include "platform/case_mapping.h"
#include "update/instance_name.h"

std::wstring FolderClaimName(const std::wstring& folder) {
  return FolderMutexName(UpperCaseInvariant(folder));
}

FolderClaim::FolderClaim(const std::wstring& folder) {
  const std::wstring name = FolderClaimName(folder);
  mutex_.reset(::CreateMutexW(nullptr, FALSE, name.c_str()));
  // Taken straight after CreateMutexW, before any other call can change it.
  const DWORD error = ::GetLastError();
  heldElsewhere_ = mutex_ ? error == ERROR_ALREADY_EXISTS : error == ERROR_ACCESS_DENIED;
}
