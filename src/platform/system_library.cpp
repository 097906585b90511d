/*
 * Looks up a function in a DLL loaded from the system folder. One form answers nullptr; the other
 * throws an error that names what was missing.
 */
#include "platform/system_library.h"

#include <string>

#include "platform/dll_search.h"
#include "base/text.h"
#include "base/texts.h"

FARPROC FindSystemFunction(const wchar_t* dll, const char* function) noexcept {
  HMODULE module = LoadSystemLibrary(dll);
  return module ? ::GetProcAddress(module, function) : nullptr;
}

FARPROC RequireSystemFunction(const wchar_t* dll, const char* function) {
  HMODULE module = LoadSystemLibrary(dll);
  if (!module) {
    // The error code is taken at once, before building the message can overwrite it.
    const DWORD error = ::GetLastError();
    throw SystemFunctionError(LibraryNotLoadedText(dll, error));
  }
  FARPROC address = ::GetProcAddress(module, function);
  if (!address) {
    throw SystemFunctionError(FunctionNotFoundText(WidenAscii(function), dll));
  }
  return address;
}
