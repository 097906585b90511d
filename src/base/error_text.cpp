#include "base/error_text.h"

#include "base/paths.h"
#include "base/text.h"

std::wstring ErrorBoxText(std::wstring message) {
  if (!message.empty() && message.back() > L'.') message.push_back(L'.');
  return message;
}

namespace {

// Units of the first character: a pair must not be split, or the mapping would see half a
// character.
size_t FirstCharacterLength(std::wstring_view text) {
  if (text.empty()) return 0;
  if (text.size() > 1 && IsHighSurrogate(text[0]) && IsLowSurrogate(text[1])) return 2;
  return 1;
}

}  // namespace

std::wstring ApplicationTitle(std::wstring_view executablePath, const LowerCaseMapping& lower) {
  std::wstring_view name = FileNamePart(executablePath);
  const size_t dot = name.find(L'.');
  if (dot != std::wstring_view::npos) name = name.substr(0, dot);
  const size_t first = FirstCharacterLength(name);
  std::wstring title(name.substr(0, first));
  if (name.size() > first) title += lower.Lower(name.substr(first));
  return title;
}
