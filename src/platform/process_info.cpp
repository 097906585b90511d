#include "platform/process_info.h"

#include <windows.h>

#include "update/paths.h"

namespace {

std::wstring OwnExecutablePath() {
  // Long paths can exceed MAX_PATH; 32768 units is the longest path Windows has.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::wstring buffer(size, L'\0');
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return std::wstring();
    if (length < size) {
      buffer.resize(length);
      return buffer;
    }
  }
  return std::wstring();
}

}  // namespace

std::wstring DiretorioAplicacao() { return DirectoryOfPath(OwnExecutablePath()); }
