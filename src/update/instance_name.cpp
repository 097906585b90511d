/*
 * Builds the folder's mutex name in one of two forms: the volume serial and file index as
 * fixed-width lower-case hex, or an FNV-1a 64 hash of the case-folded folder text. Both forms
 * start with Prefix, which puts the namespace, a shared stem and the form's tag before the digits.
 */
#include "update/instance_name.h"

#include "update/ascii.h"

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// One FNV-1a step per byte, low byte first; only the unit's low 16 bits count.
void FeedUnit(uint64_t& hash, uint32_t unit) {
  hash = (hash ^ (unit & 0xFFu)) * kFnvPrime;
  hash = (hash ^ ((unit >> 8) & 0xFFu)) * kFnvPrime;
}

std::wstring Prefix(ObjectNamespace where, const wchar_t* form) {
  std::wstring name = where == ObjectNamespace::kGlobal ? L"Global\\" : L"Local\\";
  name += L"CorvexaVESKUpdate-";
  name += form;
  return name;
}

// Writes the top nibble first; e.g. 0x1A with 4 digits gives "001a".
void AppendHex(std::wstring& name, uint64_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    name.push_back(static_cast<wchar_t>(LowerHexDigit(static_cast<unsigned>(value >> shift))));
  }
}

}  // namespace

std::wstring FolderMutexName(ObjectNamespace where, const FolderIdentity& identity) {
  std::wstring name = Prefix(where, L"id-");
  AppendHex(name, identity.volumeSerial, 8);
  name.push_back(L'-');
  AppendHex(name, identity.fileIndex, 16);
  return name;
}

std::wstring FolderMutexName(ObjectNamespace where, std::wstring_view caseFoldedFolder) {
  uint64_t hash = kFnvOffset;
  for (wchar_t c : caseFoldedFolder) {
    const uint32_t code = static_cast<uint32_t>(c);
    // Only a 32-bit wchar_t yields this; e.g. U+1F600 gives v=0xF600, fed as 0xD83D then 0xDE00,
    // as a 16-bit build would.
    if (code > 0xFFFFu) {
      const uint32_t v = code - 0x10000u;
      FeedUnit(hash, 0xD800u + (v >> 10));
      FeedUnit(hash, 0xDC00u + (v & 0x3FFu));
    } else {
      FeedUnit(hash, code);
    }
  }
  std::wstring name = Prefix(where, L"path-");
  AppendHex(name, hash, 16);
  return name;
}
