#pragma once
// One updater per application folder, however the folder is named.
#include <optional>
#include <string>

#include "platform/win_handles.h"
#include "update/instance_name.h"

// The folder's own identity: its volume serial number and file index, read from the folder
// opened with FILE_FLAG_BACKUP_SEMANTICS. A link or junction standing as the folder's name
// is followed to the folder it reaches: the same folder is one claim. nullopt when the
// folder cannot be opened or its information read.
std::optional<FolderIdentity> ReadFolderIdentity(const std::wstring& folder);

// The claim's name in `where` (FolderMutexName): by the folder's identity, or, where that
// cannot be read, by the folder's text upper-cased with the system's invariant mapping
// (file names ignore case, object names do not).
std::wstring FolderClaimName(ObjectNamespace where, const std::wstring& folder);

// A named mutex (FolderClaimName) that marks an updater at work in `folder`, held while the
// owner lives; the end of the process releases it as well, however the process ends. It is
// made in Global\, so the updaters of every session exclude each other (EncerrarProcesso
// reaches every user's processes), and in Local\ where a Global\ object is refused to us.
class FolderClaim {
 public:
  explicit FolderClaim(const std::wstring& folder);

  // Another process holds the claim: the mutex existed already (ERROR_ALREADY_EXISTS), or
  // exists and may not be opened by us (ERROR_ACCESS_DENIED, another user's). Any other
  // failure to create it is not taken as another updater: the update goes on unclaimed
  // rather than never running at all.
  bool HeldElsewhere() const { return heldElsewhere_; }

 private:
  UniqueNullHandle mutex_;
  bool heldElsewhere_ = false;
};
