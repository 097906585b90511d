#pragma once
// Turning fuzz input into UTF-16 text, either one unit per byte (so every byte value is a
// character) or as little-endian pairs (so units above 0xFF appear too).
#include <cstddef>
#include <string>
#include <string_view>

inline std::wstring Widen(std::string_view bytes, bool pairs) {
  std::wstring text;
  if (!pairs) {
    for (unsigned char c : bytes) text.push_back(static_cast<wchar_t>(c));
  } else {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const unsigned unit =
          static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
      text.push_back(static_cast<wchar_t>(unit));
    }
  }
  return text;
}
