#pragma once
// Conversions between the program's UTF-16 text and the bytes of protocols and messages.
// None depends on a code page or locale; the code-page conversions live in the Windows
// layer (platform/ansi_text.h).
//
// Rules:
//  - WidenAscii: each byte becomes the unit of the same value (ISO 8859-1), so protocol
//    bytes of any value reach a message unchanged and one for one;
//  - NarrowAscii: each unit below 0x80 becomes its byte, every other unit '?';
//  - Utf8: UTF-16 to UTF-8 as WideCharToMultiByte(CP_UTF8, 0) gives it: a surrogate pair
//    is one code point of four bytes, a surrogate without its partner becomes U+FFFD. Where
//    wchar_t has 32 bits (the native tests), a unit above U+FFFF is taken as the code point
//    itself and one above U+10FFFF becomes U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

// The two halves of a UTF-16 surrogate pair: a high one (D800..DBFF) and the low one
// (DC00..DFFF) after it stand for one code point above U+FFFF.
constexpr bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::wstring WidenAscii(std::string_view text);

std::string NarrowAscii(std::wstring_view text);

std::string Utf8(std::wstring_view text);
