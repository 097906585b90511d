#pragma once
// Making the download's destination ours before the transfer.
//
// The transfer creates its file new (CREATE_NEW), which fails where anything stands under the
// name: a stale file, a read-only one, a second name of another file, a link, each of which a
// write through it would fill with the server's unchecked bytes. So the name is removed first,
// by the name itself: nothing is written through it and no link is followed. A name held by someone
// is retried for kReplaceRetryLimit; one that cannot be removed (a directory, a file held past the
// limit) means no transfer at all, the failed download.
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
bool ClearDestination(NameRemover& remover, MonotonicClock& clock, const std::wstring& destination);
