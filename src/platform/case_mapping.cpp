/*
 * Maps text to upper or lower case in the invariant locale, falling back to the older in-place
 * Char*BuffW calls when the result's length differs.
 */
#include "platform/case_mapping.h"

#include <windows.h>

namespace {

std::wstring MapInvariant(std::wstring_view text, DWORD mapping,
                          DWORD(WINAPI* fallback)(LPWSTR, DWORD)) {
  std::wstring mapped(text);
  // Empty text is returned without calling the system.
  if (text.empty()) return mapped;
  const int length = static_cast<int>(text.size());
  const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, mapping, text.data(), length,
                                  mapped.data(), length, nullptr, nullptr, 0);
  // Case mapping keeps the length in UTF-16; should it not, the older mapping serves.
  if (got != length) {
    // Starts over from the input, since LCMapStringEx may have written part of the buffer.
    mapped.assign(text);
    fallback(mapped.data(), static_cast<DWORD>(mapped.size()));
  }
  return mapped;
}

}  // namespace

std::wstring UpperCaseInvariant(std::wstring_view text) {
  return MapInvariant(text, LCMAP_UPPERCASE, &::CharUpperBuffW);
}

std::wstring LowerCaseInvariant(std::wstring_view text) {
  return MapInvariant(text, LCMAP_LOWERCASE, &::CharLowerBuffW);
}
