#include "update/error_text.h"

#include "update/paths.h"

std::wstring ErrorBoxText(std::wstring message) {
  if (!message.empty() && message.back() > L'.') message.push_back(L'.');
  return message;
}

namespace {

// A-Z and the Latin-1 capitals; enough for any title an executable of ours would carry,
// and the same on every system (no locale involved).
wchar_t ToLowerLetter(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + (L'a' - L'A'));
  if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return static_cast<wchar_t>(c + 0x20);
  return c;
}

}  // namespace

std::wstring ApplicationTitle(std::wstring_view executablePath) {
  std::wstring_view name = FileNamePart(executablePath);
  const size_t dot = name.find(L'.');
  if (dot != std::wstring_view::npos) name = name.substr(0, dot);
  std::wstring title(name);
  for (size_t i = 1; i < title.size(); ++i) title[i] = ToLowerLetter(title[i]);
  return title;
}
