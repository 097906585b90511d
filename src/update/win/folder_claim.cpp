#include "update/win/folder_claim.h"

#include "platform/files.h"
#include "base/paths.h"

namespace {

// A planted name removed just before another updater created the claim, or something that
// keeps creating the name, ends the loop: a few tries are enough for the first.
constexpr int kClaimTries = 3;

// A new file of ours, or nothing. DELETE for the deletion on close, attributes to check what
// was made; no data access, so nothing is ever written or read through the name.
UniqueFileHandle CreateClaimFile(const std::wstring& path) {
  return UniqueFileHandle(::CreateFileW(
      path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Someone holds the file at `path` open sharing nothing, as a claim does: even a reader that
// shares everything is turned away. Reading is asked for because more accounts may read a
// file than delete it: another user's claim, which we may not remove, is still seen.
bool HeldUnshared(const std::wstring& path) {
  const UniqueFileHandle reader(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !reader && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

FolderClaim::FolderClaim(const std::wstring& folder) {
  const std::wstring path = JoinPath(folder, kFolderClaimName);
  for (int attempt = 0; attempt < kClaimTries; ++attempt) {
    UniqueFileHandle file = CreateClaimFile(path);
    if (file) {
      // Made just now, yet a second name may have been given to it since: closed, the
      // claim's own name goes with it and the next try starts afresh.
      if (IsSinglePlainFile(file.get())) {
        file_ = std::move(file);
        return;
      }
      continue;
    }
    const DWORD error = ::GetLastError();
    const bool nameTaken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                           error == ERROR_SHARING_VIOLATION;
    if (!nameTaken) return;  // read-only media, no right to create files: unclaimed
    // Another updater's claim, or whatever else stands under the name: that goes by its
    // name, as the download's destination does, and the file is made again.
    if (RemoveNameOnly(path) == 0) continue;
    heldElsewhere_ = HeldUnshared(path);
    return;  // a name that stays and that nobody holds unshared (a directory): unclaimed
  }
}
