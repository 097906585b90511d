#pragma once
// The owners of kernel32's handles: kernel objects, files, snapshots, searches and global
// memory. One traits type per way of being empty and closed; one owner per kind.
#include <windows.h>

#include "platform/unique_handle.h"

struct NullHandleTraits {  // CloseHandle; null when empty
  using Value = HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::CloseHandle(h); }
};
struct InvalidHandleTraits {  // CloseHandle; INVALID_HANDLE_VALUE when empty
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value h) noexcept { ::CloseHandle(h); }
};
struct FindHandleTraits {  // FindClose; INVALID_HANDLE_VALUE when empty
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value h) noexcept { ::FindClose(h); }
};
struct GlobalMemoryTraits {  // GlobalFree; null when empty
  using Value = HGLOBAL;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::GlobalFree(h); }
};

using UniqueNullHandle = UniqueHandle<NullHandleTraits>;      // process, thread, event, mutex
using UniqueFileHandle = UniqueHandle<InvalidHandleTraits>;   // CreateFileW
using UniqueSnapshot = UniqueHandle<InvalidHandleTraits>;     // CreateToolhelp32Snapshot
using UniqueFindHandle = UniqueHandle<FindHandleTraits>;      // FindFirstFileW
using UniqueGlobalMemory = UniqueHandle<GlobalMemoryTraits>;  // GlobalAlloc
