#pragma once
// The owners of the window's drawing objects: GDI objects (fonts) and the COM interfaces
// GDI+ reads the picture through.
#include <windows.h>
#include <unknwn.h>

#include "platform/unique_handle.h"

struct GdiObjectTraits {  // DeleteObject; null when empty
  using Value = HGDIOBJ;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value h) noexcept { ::DeleteObject(h); }
};
template <typename Interface>
struct ComTraits {  // Release; null when empty
  using Value = Interface*;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value p) noexcept { p->Release(); }
};

using UniqueGdiObject = UniqueHandle<GdiObjectTraits>;  // CreateFontW
template <typename Interface>
using ComPtr = UniqueHandle<ComTraits<Interface>>;  // CreateStreamOnHGlobal
