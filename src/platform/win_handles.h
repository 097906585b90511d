#pragma once
// The handle types used by the Windows adapters.
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <ws2tcpip.h>

#include "platform/unique_handle.h"

struct NullHandleTraits {  // process, thread, event, snapshot handles...
  using Value = HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::CloseHandle(h); }
};
struct FileHandleTraits {  // CreateFileW: INVALID_HANDLE_VALUE when empty
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value h) noexcept { ::CloseHandle(h); }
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
template <typename Interface>
struct ComTraits {
  using Value = Interface*;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value p) noexcept { p->Release(); }
};

using UniqueNullHandle = UniqueHandle<NullHandleTraits>;
using UniqueFileHandle = UniqueHandle<FileHandleTraits>;
using UniqueSocket = UniqueHandle<SocketTraits>;
using UniqueGdiObject = UniqueHandle<GdiObjectTraits>;
using UniqueAddressList = UniqueHandle<AddressListTraits>;
template <typename Interface>
using ComPtr = UniqueHandle<ComTraits<Interface>>;
