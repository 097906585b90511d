#pragma once
// Path and name helpers.
#include <string>
#include <string_view>

// The folder of a full path: everything before its last "\" or ":"; a drive's root keeps
// its backslash ("C:\x.exe" gives "C:\", "C:\App\x.exe" gives "C:\App").
std::wstring DirectoryOfPath(std::wstring_view fullPath);

// folder + "\" + name, nothing normalised (a root folder thus gives "C:\\name").
std::wstring JoinPath(std::wstring_view folder, std::wstring_view name);

// The text after the last "\" or ":", or the whole text when it holds neither.
std::wstring_view FileNamePart(std::wstring_view path);

// Copy with only a..z upper-cased; every other unit, accented letters included, unchanged.
std::wstring UpperCaseAsciiLetters(std::wstring_view text);

// A process image name matches `exe` when, upper-cased as above, its file-name part or
// else the whole image name equals `exe`.
bool ImageNameMatches(std::wstring_view imageName, std::wstring_view exe);
