#include "platform/system_library.h"

#include <string>

#include "platform/dll_search.h"
#include "base/text.h"
#include "base/texts.h"

namespace {

// LOAD_LIBRARY_SEARCH_SYSTEM32 came with AddDllDirectory: where kernel32 exports it, LoadLibraryExW
// takes the flag (Microsoft's documented test).
bool HasSearchFlags() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel && ::GetProcAddress(kernel, "AddDllDirectory");
}

}  // namespace

HMODULE LoadSystemLibrary(const wchar_t* dll) noexcept {
  // What it will load by name is there before it.
  PrepareLaterLoads(dll);
  if (HasSearchFlags()) return ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(folder, length);
  if (path.back() != L'\\') path += L'\\';
  path += dll;
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

FARPROC FindSystemFunction(const wchar_t* dll, const char* function) noexcept {
  HMODULE module = LoadSystemLibrary(dll);
  return module ? ::GetProcAddress(module, function) : nullptr;
}

FARPROC RequireSystemFunction(const wchar_t* dll, const char* function) {
  HMODULE module = LoadSystemLibrary(dll);
  if (!module) {
    const DWORD error = ::GetLastError();
    throw SystemFunctionError(LibraryNotLoadedText(dll, error));
  }
  FARPROC address = ::GetProcAddress(module, function);
  if (!address) {
    throw SystemFunctionError(FunctionNotFoundText(WidenAscii(function), dll));
  }
  return address;
}
