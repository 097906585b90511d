#include "update/win/name_remover.h"

#include <windows.h>

#include "platform/files.h"

NameRemoval WinNameRemover::RemoveName(const std::wstring& path) {
  switch (RemoveNameOnly(path)) {
    case 0: return NameRemoval::Gone;
    // Someone has it open, or is about to let a deleted name go; also what a file that we
    // may not delete gives, which then fails once the limit has passed.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_DELETE_PENDING: return NameRemoval::Held;
    default: return NameRemoval::Refused;
  }
}
