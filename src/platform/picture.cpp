#include "platform/picture.h"

#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>

#include "platform/application.h"  // Terminated()
#include "platform/gdi_handles.h"
#include "platform/gdiplus_session.h"
#include "platform/kernel_handles.h"
#include "platform/system_library.h"

namespace {

// Drawing code runs in window procedures and must not throw: a GDI+ function that cannot
// be had there just leaves the picture out.
using namespace Gdiplus::DllExports;

struct BitmapDeleter {
  void operator()(void* bitmap) const {
    if (const auto dispose = FIND_SYSTEM_FUNCTION(kGdiplusDll, GdipDisposeImage))
      dispose(static_cast<Gdiplus::GpImage*>(bitmap));
  }
};

// The picture's size in pixels; 0 by 0 when GDI+ cannot tell.
SIZE BitmapSize(void* bitmap) {
  UINT width = 0;
  UINT height = 0;
  const auto getWidth = FIND_SYSTEM_FUNCTION(kGdiplusDll, GdipGetImageWidth);
  const auto getHeight = FIND_SYSTEM_FUNCTION(kGdiplusDll, GdipGetImageHeight);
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
  const auto fromStream = FIND_SYSTEM_FUNCTION(kGdiplusDll, GdipCreateBitmapFromStream);
  Gdiplus::GpBitmap* decoded = nullptr;
  if (!fromStream || fromStream(stream.get(), &decoded) != Gdiplus::Ok || !decoded) return nullptr;
  return std::shared_ptr<void>(decoded, BitmapDeleter{});
}

}  // namespace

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
    if (StartGdiplusOnce()) image_ = LoadPngResource(resourceId_);
  }
  if (!image_) return;
  const auto createGraphics = FIND_SYSTEM_FUNCTION(kGdiplusDll, GdipCreateFromHDC);
  const auto draw = FIND_SYSTEM_FUNCTION(kGdiplusDll, GdipDrawImageRectI);
  const auto deleteGraphics = FIND_SYSTEM_FUNCTION(kGdiplusDll, GdipDeleteGraphics);
  Gdiplus::GpGraphics* graphics = nullptr;
  if (!createGraphics || !draw || !deleteGraphics || createGraphics(dc, &graphics) != Gdiplus::Ok)
    return;
  // At its own pixel size, whatever resolution the PNG claims.
  const SIZE size = BitmapSize(image_.get());
  draw(graphics, static_cast<Gdiplus::GpImage*>(image_.get()), static_cast<INT>(rect.left),
       static_cast<INT>(rect.top), static_cast<INT>(size.cx), static_cast<INT>(size.cy));
  deleteGraphics(graphics);
}
