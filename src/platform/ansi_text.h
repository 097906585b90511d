#pragma once
// Text in the system's ANSI code page (GetACP), decoded as MultiByteToWideChar does with
// no flags. The code-page-free conversions are the base layer's (base/text.h).
#include <string>
#include <string_view>

std::wstring DecodeAnsi(std::string_view bytes);
