#pragma once
// One updater per application folder.
#include <string>

#include "platform/win_handles.h"

// The folder as a kernel object name: the folder upper-cased with the system's invariant
// mapping (file names ignore case, object names do not), then FolderMutexName.
std::wstring FolderClaimName(const std::wstring& folder);

// A named mutex (FolderClaimName) that marks an updater at work in `folder`, held while the
// owner lives; the end of the process releases it as well, however the process ends.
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
