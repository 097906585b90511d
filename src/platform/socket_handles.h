#pragma once
// The owners of Windows Sockets' handles: sockets and resolver results.
#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <ws2tcpip.h>

#include "platform/unique_handle.h"

struct SocketTraits {  // closesocket; INVALID_SOCKET when empty
  using Value = SOCKET;
  static Value Empty() noexcept { return INVALID_SOCKET; }
  static void Close(Value s) noexcept { ::closesocket(s); }
};
struct AddressListTraits {  // freeaddrinfo; null when empty
  using Value = addrinfo*;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value list) noexcept { ::freeaddrinfo(list); }
};

using UniqueSocket = UniqueHandle<SocketTraits>;            // socket
using UniqueAddressList = UniqueHandle<AddressListTraits>;  // getaddrinfo
