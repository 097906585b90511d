#pragma once
// Functions of the Windows DLLs that are not always taken from the system folder (bcrypt,
// wininet, gdiplus): the executable does not import them, so nothing can plant a
// copy beside it that the loader would pick up before the first line runs. They are loaded
// on first use, after RestrictDllSearchToSystem, from the system folder alone.
#include <windows.h>

#include "base/errors.h"

// A DLL missing from the system folder, or a function missing from it.
class SystemFunctionError : public Error {
 public:
  using Error::Error;
};

// The address of `function` in the system folder's `dll` (a bare file name, L"bcrypt.dll"),
// loaded by LoadSystemLibrary (platform/dll_search.h), or nullptr when the DLL or the function
// cannot be had.
FARPROC FindSystemFunction(const wchar_t* dll, const char* function) noexcept;

// The same, or a SystemFunctionError naming the DLL and the function.
FARPROC RequireSystemFunction(const wchar_t* dll, const char* function);

// `function` of the system folder's `dll` with the type its SDK header declares:
//   SYSTEM_FUNCTION(L"wininet.dll", DeleteUrlCacheEntryW)(url.c_str());
// Throws a SystemFunctionError when it cannot be had.
template <typename Fn>
Fn* SystemFunction(const wchar_t* dll, const char* function) {
  return reinterpret_cast<Fn*>(reinterpret_cast<void*>(RequireSystemFunction(dll, function)));
}
// Each call site looks its function up once and keeps the address: the DLL stays loaded, and
// some of these sit on hot paths (a hash block, a paint). A lookup that threw is tried again
// at the next call.
#define SYSTEM_FUNCTION(dll, function)                                                           \
  ([]() -> decltype(&function) {                                                                 \
    static decltype(&function) const found = SystemFunction<decltype(function)>(dll, #function); \
    return found;                                                                                \
  }())

// The same as a typed pointer, nullptr when it cannot be had: for code that must not throw.
#define FIND_SYSTEM_FUNCTION(dll, function)                                         \
  ([]() noexcept -> decltype(&function) {                                           \
    static decltype(&function) const found = reinterpret_cast<decltype(&function)>( \
        reinterpret_cast<void*>(FindSystemFunction(dll, #function)));               \
    return found;                                                                   \
  }())
