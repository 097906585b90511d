#include "platform/picture.h"

#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>

#include "platform/application.h"
#include "platform/gdi_handles.h"
#include "platform/kernel_handles.h"
#include "platform/system_library.h"

namespace {

// GDI+ through its flat functions, taken from the system folder's gdiplus.dll (its C++
// classes would make the executable import it). Drawing code runs in window procedures and
// must not throw: a function that cannot be had there just leaves the picture out.
using namespace Gdiplus::DllExports;
using Gdiplus::GdiplusShutdown;
using Gdiplus::GdiplusStartup;
constexpr const wchar_t* kGdiplus = L"gdiplus.dll";

struct BitmapDeleter {
  void operator()(void* bitmap) const {
    if (const auto dispose = FIND_SYSTEM_FUNCTION(kGdiplus, GdipDisposeImage))
      dispose(static_cast<Gdiplus::GpImage*>(bitmap));
  }
};

// The picture's size in pixels; 0 by 0 when GDI+ cannot tell.
SIZE BitmapSize(void* bitmap) {
  UINT width = 0;
  UINT height = 0;
  const auto getWidth = FIND_SYSTEM_FUNCTION(kGdiplus, GdipGetImageWidth);
  const auto getHeight = FIND_SYSTEM_FUNCTION(kGdiplus, GdipGetImageHeight);
  auto* image = static_cast<Gdiplus::GpImage*>(bitmap);
  if (!getWidth || !getHeight || getWidth(image, &width) != Gdiplus::Ok ||
      getHeight(image, &height) != Gdiplus::Ok) {
    return SIZE{0, 0};
  }
  return SIZE{static_cast<LONG>(width), static_cast<LONG>(height)};
}

// A GDI+ bitmap decoded from a PNG stored as RCDATA, or nullptr.
std::shared_ptr<void> LoadPngResource(int resourceId) {
  HMODULE module = ::GetModuleHandleW(nullptr);
  HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(resourceId), MAKEINTRESOURCEW(10));
  if (!info) return nullptr;
  HGLOBAL loaded = ::LoadResource(module, info);
  const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
  const DWORD size = ::SizeofResource(module, info);
  if (!bytes || size == 0) return nullptr;
  // The stream owns a copy: GDI+ may read the data again while the bitmap lives.
  UniqueGlobalMemory copy(::GlobalAlloc(GMEM_MOVEABLE, size));
  if (!copy) return nullptr;
  void* target = ::GlobalLock(copy.get());
  if (!target) return nullptr;
  std::copy_n(static_cast<const char*>(bytes), size, static_cast<char*>(target));
  ::GlobalUnlock(copy.get());
  ComPtr<IStream> stream;
  if (FAILED(::CreateStreamOnHGlobal(copy.get(), TRUE, stream.put()))) return nullptr;
  copy.release();  // the stream frees it with its last release
  const auto fromStream = FIND_SYSTEM_FUNCTION(kGdiplus, GdipCreateBitmapFromStream);
  Gdiplus::GpBitmap* decoded = nullptr;
  if (!fromStream || fromStream(stream.get(), &decoded) != Gdiplus::Ok || !decoded) return nullptr;
  return std::shared_ptr<void>(decoded, BitmapDeleter{});
}

}  // namespace

ULONG_PTR StartGdiplusSession() noexcept {
  // GDI+ is a side-by-side assembly whose place is not documented on every Vista and 7: one
  // that cannot be had, or cannot start, costs the picture and nothing else.
  const auto startup = FIND_SYSTEM_FUNCTION(kGdiplus, GdiplusStartup);
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  if (!startup || startup(&token, &input, nullptr) != Gdiplus::Ok) token = 0;
  return token;
}

void ShutdownGdiplusSession(ULONG_PTR token) noexcept {
  if (const auto shutdown = FIND_SYSTEM_FUNCTION(kGdiplus, GdiplusShutdown)) shutdown(token);
}

void TImage::Create(HWND parent, int left, int top, int width, int height, int resourceId) {
  resourceId_ = resourceId;
  CreateChild(parent, L"STATIC", SS_OWNERDRAW, left, top, width, height, L"");
}

void TImage::Paint(HDC dc, const RECT& rect) const {
  ::FillRect(dc, &rect, ::GetSysColorBrush(COLOR_BTNFACE));
  // Decoded at the first paint, GDI+ started with it: a window that is only on its way out
  // (the program is ending, no update due) never needs it.
  if (!decodeTried_ && !Application.Terminated()) {
    decodeTried_ = true;
    if (Application.StartGdiplus()) image_ = LoadPngResource(resourceId_);
  }
  if (!image_) return;
  const auto createGraphics = FIND_SYSTEM_FUNCTION(kGdiplus, GdipCreateFromHDC);
  const auto draw = FIND_SYSTEM_FUNCTION(kGdiplus, GdipDrawImageRectI);
  const auto deleteGraphics = FIND_SYSTEM_FUNCTION(kGdiplus, GdipDeleteGraphics);
  Gdiplus::GpGraphics* graphics = nullptr;
  if (!createGraphics || !draw || !deleteGraphics || createGraphics(dc, &graphics) != Gdiplus::Ok)
    return;
  // At its own pixel size, whatever resolution the PNG claims.
  const SIZE size = BitmapSize(image_.get());
  draw(graphics, static_cast<Gdiplus::GpImage*>(image_.get()), static_cast<INT>(rect.left),
       static_cast<INT>(rect.top), static_cast<INT>(size.cx), static_cast<INT>(size.cy));
  deleteGraphics(graphics);
}
