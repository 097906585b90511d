#pragma once
// The name of the mutex that marks an updater at work in an application folder.
//
// The folder is named by its identity where the system gives one: the volume serial number
// and the file index of the folder itself, so every way of reaching it (8.3 short name,
// mapped drive and UNC path, junction, subst drive, another case) gives one name:
//   "<namespace>CorvexaVESKUpdate-id-<8 hex digits serial>-<16 hex digits index>"
// Where the identity cannot be read, by the folder's text instead:
//   "<namespace>CorvexaVESKUpdate-path-<16 hex digits>"
// the digits being FNV-1a 64 over the folder's UTF-16 units, each fed low byte first (a
// code point above U+FFFF as its surrogate pair, so the name is the same whatever the width
// of wchar_t). That folder must already be case-folded by the caller with the system's own
// mapping: kernel object names are case-sensitive, folder names are not. The two forms can
// never be mistaken for each other. A backslash is allowed in such a name only after the
// namespace, which is why the folder never appears as text. Hex digits are lower-case.
#include <cstdint>
#include <string>
#include <string_view>

// Global\ reaches every session of the machine (other users, fast user switching, a terminal
// server); Local\ only the caller's session, for where a Global\ object is refused.
enum class ObjectNamespace { kGlobal, kLocal };

struct FolderIdentity {
  uint32_t volumeSerial = 0;
  uint64_t fileIndex = 0;
};

std::wstring FolderMutexName(ObjectNamespace where, const FolderIdentity& identity);
std::wstring FolderMutexName(ObjectNamespace where, std::wstring_view caseFoldedFolder);
