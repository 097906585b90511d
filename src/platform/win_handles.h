#pragma once
// The owners of every kind of handle the program holds, one traits type each.
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <bcrypt.h>
#include <ws2tcpip.h>

#include "platform/system_library.h"
#include "platform/unique_handle.h"

struct NullHandleTraits {  // process, thread, event, mutex, file mapping handles...
  using Value = HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::CloseHandle(h); }
};
struct FileHandleTraits {  // CreateFileW: INVALID_HANDLE_VALUE when empty
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value h) noexcept { ::CloseHandle(h); }
};
struct SnapshotTraits {  // CreateToolhelp32Snapshot: INVALID_HANDLE_VALUE when empty
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value h) noexcept { ::CloseHandle(h); }
};
struct FindHandleTraits {  // FindFirstFileW: INVALID_HANDLE_VALUE when empty
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value h) noexcept { ::FindClose(h); }
};
struct MappedViewTraits {  // MapViewOfFile: null when empty
  using Value = const void*;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value view) noexcept { ::UnmapViewOfFile(view); }
};
struct GlobalMemoryTraits {  // GlobalAlloc
  using Value = HGLOBAL;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::GlobalFree(h); }
};
struct SocketTraits {
  using Value = SOCKET;
  static Value Empty() noexcept { return INVALID_SOCKET; }
  static void Close(Value s) noexcept { ::closesocket(s); }
};
struct GdiObjectTraits {
  using Value = HGDIOBJ;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::DeleteObject(h); }
};
struct AddressListTraits {  // getaddrinfo's result
  using Value = addrinfo*;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value list) noexcept { ::freeaddrinfo(list); }
};
struct AlgorithmTraits {  // a CNG algorithm provider
  using Value = BCRYPT_ALG_HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept {
    // Only bcrypt.dll gave the handle: it is loaded, and its closing function with it.
    const auto close = FIND_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptCloseAlgorithmProvider);
    if (close) close(h, 0);
  }
};
struct HashTraits {  // a CNG hash object
  using Value = BCRYPT_HASH_HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept {
    // Only bcrypt.dll gave the handle: it is loaded, and its closing function with it.
    if (const auto close = FIND_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptDestroyHash)) close(h);
  }
};
struct KeyTraits {  // a CNG key
  using Value = BCRYPT_KEY_HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept {
    // Only bcrypt.dll gave the handle: it is loaded, and its closing function with it.
    if (const auto close = FIND_SYSTEM_FUNCTION(L"bcrypt.dll", BCryptDestroyKey)) close(h);
  }
};
template <typename Interface>
struct ComTraits {
  using Value = Interface*;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value p) noexcept { p->Release(); }
};

using UniqueNullHandle = UniqueHandle<NullHandleTraits>;
using UniqueFileHandle = UniqueHandle<FileHandleTraits>;
using UniqueSnapshot = UniqueHandle<SnapshotTraits>;
using UniqueFindHandle = UniqueHandle<FindHandleTraits>;
using UniqueMappedView = UniqueHandle<MappedViewTraits>;
using UniqueGlobalMemory = UniqueHandle<GlobalMemoryTraits>;
using UniqueSocket = UniqueHandle<SocketTraits>;
using UniqueGdiObject = UniqueHandle<GdiObjectTraits>;
using UniqueAddressList = UniqueHandle<AddressListTraits>;
using UniqueAlgorithm = UniqueHandle<AlgorithmTraits>;
using UniqueHash = UniqueHandle<HashTraits>;
using UniqueKey = UniqueHandle<KeyTraits>;
template <typename Interface>
using ComPtr = UniqueHandle<ComTraits<Interface>>;
