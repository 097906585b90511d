/*
 * Reads the running executable's path into a buffer that doubles until the path fits, then takes
 * its folder, throwing when no folder can be found.
 */
#include "platform/process_info.h"

#include <windows.h>

#include <algorithm>

#include "base/errors.h"
#include "base/paths.h"
#include "base/texts.h"

namespace {

// The longest path Windows has, its terminating NUL included.
constexpr unsigned long kLongestPath = 32768;

}  // namespace

std::wstring ReadGrowingPath(const std::function<unsigned long(wchar_t*, unsigned long)>& read) {
  // 260, 520, 1040 and so on up to 16640, then capped at 32768.
  for (unsigned long size = MAX_PATH;; size = std::min(size * 2, kLongestPath)) {
    std::wstring buffer(size, L'\0');
    const unsigned long length = read(buffer.data(), size);
    if (length == 0) return std::wstring();
    // A length equal to size means the path was cut short, so only a shorter result is complete.
    if (length < size) {
      buffer.resize(length);
      return buffer;
    }
    if (size >= kLongestPath) return std::wstring();
  }
}

std::wstring OwnExecutablePath() {
  return ReadGrowingPath([](wchar_t* buffer, unsigned long size) -> unsigned long {
    return ::GetModuleFileNameW(nullptr, buffer, size);
  });
}

std::wstring DiretorioAplicacao() {
  const std::wstring folder = DirectoryOfPath(OwnExecutablePath());
  if (folder.empty()) throw Error(kUpdaterFolderUnknownText);
  return folder;
}
