#pragma once
// One updater per application folder: the claim is a file in the folder itself.
//
// The file CorvexaVESKUpdate.lock is created new in the folder, shared with nobody and
// deleted when its handle closes (FILE_FLAG_DELETE_ON_CLOSE). Being a file of the folder, it
// is the same claim whatever name the folder was reached by (8.3 name, another case, a mapped
// drive or UNC path, a junction), for every user and session of the machine, and for every
// machine that reaches the folder over a network share, where the file server checks the
// sharing of each client's open. Only an account that may create files in the folder can
// hold it, or keep an updater out (a file of its own at the name, held open unshared): no
// object named elsewhere can.
//
// The system deletes the file when the handle closes, also when the process is killed.
// Whatever still stands under the name when the claim is taken (a file left when the
// folder's file server lost the client's open, a planted second name of another file, a
// link, a read-only file) is removed by the name itself, as the download's destination is
// (RemoveNameOnly): nothing is written through it, no link is followed, no other name of
// the file is touched. Only a file created here is held.
#include <string>

#include "platform/kernel_handles.h"

// Beside the updater's own executable, whose name it begins with; hidden, so the user's
// view of the application folder does not show it. Its extension is no program's: no
// listing of the folder's executables, libraries or data files (`*.exe`, `*.dll`, `*.ini`,
// ...) matches it, by its long name or its 8.3 name (CORVEX~1.LOC).
inline constexpr wchar_t kFolderClaimName[] = L"CorvexaVESKUpdate.lock";

class FolderClaim {
 public:
  // Holds nothing.
  FolderClaim() = default;
  // Takes the claim of `folder` (the application folder, as DiretorioAplicacao gives it).
  // Three outcomes: held here; held elsewhere (another updater has the file, which shares
  // nothing: a sharing violation); or neither, when the folder refuses the file for any
  // other reason (read-only media, no right to create files, a directory under the name):
  // the update then goes on unclaimed rather than never running at all.
  explicit FolderClaim(const std::wstring& folder);

  FolderClaim(FolderClaim&&) noexcept = default;
  FolderClaim& operator=(FolderClaim&&) noexcept = default;

  bool HeldElsewhere() const { return heldElsewhere_; }
  bool Held() const { return static_cast<bool>(file_); }
  // Lets the claim go: the file goes with the handle, and the next updater may take it.
  void Release() { file_.reset(); }

 private:
  UniqueFileHandle file_;
  bool heldElsewhere_ = false;
};
