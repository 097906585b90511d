#pragma once
// Making the download's destination ours before the transfer.
//
// urlmon writes an existing destination in place. Whatever stands under the new file's name
// (a stale file, a read-only one, a second name of another file, a link) would have the
// server's unchecked bytes written through it, into the installed executable or into a file
// outside the folder. So the name is removed first, by the name itself: nothing is written
// through it and no link is followed. A name held by someone is retried for
// kReplaceRetryLimit; one that cannot be removed (a directory, a file held past the limit)
// means no transfer at all, the failed download.
#include <string>

#include "update/retry.h"

// What one try at removing a name came to.
enum class NameRemoval {
  Gone,     // removed, or nothing stood there
  Held,     // someone holds it now: worth another try
  Refused,  // a directory, or any other refusal
};

// Removes a name without following it or writing through it.
class NameRemover {
 public:
  virtual ~NameRemover() = default;
  virtual NameRemoval RemoveName(const std::wstring& path) = 0;
};

// True once nothing stands under `destination`; false when the name could not be removed,
// and then no transfer may take place.
bool ClearDestination(NameRemover& remover, RetryClock& clock, const std::wstring& destination);
