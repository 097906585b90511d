/*
 * Splits Windows paths at their last "\" or ":" and joins them without normalising, and matches
 * process image names by upper-casing only a..z. DirectoryOfPath and FileNamePart find the same
 * delimiter, so a path's folder and file name meet there.
 */
#include "base/paths.h"

#include "base/ascii.h"

namespace {

bool IsPathDelimiter(wchar_t c) { return c == L'\\' || c == L':'; }

size_t LastDelimiter(std::wstring_view path) { return path.find_last_of(L"\\:"); }

}  // namespace

std::wstring DirectoryOfPath(std::wstring_view fullPath) {
  const size_t last = LastDelimiter(fullPath);
  if (last == std::wstring_view::npos) return std::wstring();
  // Length first keeps the delimiter: "C:x.exe" gives "C:" and "C:\x.exe" keeps its backslash
  // after the colon, giving "C:\".
  size_t length = last + 1;
  // Drop the closing backslash, unless it follows a drive's colon (or another backslash),
  // where it is the root itself.
  if (fullPath[last] == L'\\' && last > 0 && !IsPathDelimiter(fullPath[last - 1])) --length;
  return std::wstring(fullPath.substr(0, length));
}

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  path.push_back(L'\\');
  path.append(name);
  return path;
}

std::wstring_view FileNamePart(std::wstring_view path) {
  const size_t last = LastDelimiter(path);
  return last == std::wstring_view::npos ? path : path.substr(last + 1);
}

std::wstring UpperCaseAsciiLetters(std::wstring_view text) {
  std::wstring upper(text);
  for (wchar_t& c : upper) {
    c = ToAsciiUpper(c);
  }
  return upper;
}

// An empty exe matches any image name ending in a delimiter, whose file-name part is empty.
bool ImageNameMatches(std::wstring_view imageName, std::wstring_view exe) {
  const std::wstring wanted = UpperCaseAsciiLetters(exe);
  return UpperCaseAsciiLetters(FileNamePart(imageName)) == wanted ||
         UpperCaseAsciiLetters(imageName) == wanted;
}
