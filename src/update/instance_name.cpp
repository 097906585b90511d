#include "update/instance_name.h"

#include <cstdint>

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

void FeedUnit(uint64_t& hash, uint32_t unit) {
  hash = (hash ^ (unit & 0xFFu)) * kFnvPrime;
  hash = (hash ^ ((unit >> 8) & 0xFFu)) * kFnvPrime;
}

}  // namespace

std::wstring FolderMutexName(std::wstring_view caseFoldedFolder) {
  uint64_t hash = kFnvOffset;
  for (wchar_t c : caseFoldedFolder) {
    const uint32_t code = static_cast<uint32_t>(c);
    if (code > 0xFFFFu) {
      const uint32_t v = code - 0x10000u;
      FeedUnit(hash, 0xD800u + (v >> 10));
      FeedUnit(hash, 0xDC00u + (v & 0x3FFu));
    } else {
      FeedUnit(hash, code);
    }
  }
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring name = L"Local\\CorvexaVESKUpdate-";
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(hash >> shift) & 0xFu]);
  return name;
}
