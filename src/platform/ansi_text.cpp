/*
 * Decodes ANSI-code-page bytes to UTF-16, measuring the output with MultiByteToWideChar before
 * filling it.
 */
#include "platform/ansi_text.h"

#include <windows.h>

std::wstring DecodeAnsi(std::string_view bytes) {
  if (bytes.empty()) return {};
  const UINT codePage = ::GetACP();
  const int size = static_cast<int>(bytes.size());
  const int needed = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  // When measuring fails, needed is zero and the result is empty.
  std::wstring text(static_cast<size_t>(needed > 0 ? needed : 0), L'\0');
  if (needed > 0) ::MultiByteToWideChar(codePage, 0, bytes.data(), size, text.data(), needed);
  return text;
}
