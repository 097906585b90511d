#pragma once
// Text in the system's ANSI code page (GetACP), decoded as MultiByteToWideChar does with
// no flags.
#include <string>

std::wstring DecodeAnsi(const std::string& bytes);
