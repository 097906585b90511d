#pragma once
// The picture control and GDI+, which only it needs: started at the first paint, through
// its flat functions from the system folder's gdiplus.dll. Used on the UI thread only.
#include <windows.h>

#include <memory>

#include "platform/controls.h"

// A picture drawn with alpha, at its own pixel size, from a PNG resource (RCDATA), in a
// control of the picture's size as given. Decoded when the control is first painted; a
// picture that cannot be had (no GDI+, a PNG it cannot decode) leaves the control blank.
class TImage : public TControl {
 public:
  void Create(HWND parent, int left, int top, int width, int height, int resourceId);
  void Paint(HDC dc, const RECT& rect) const override;

 private:
  int resourceId_ = 0;
  mutable bool decodeTried_ = false;
  mutable std::shared_ptr<void> image_;  // the decoded GDI+ bitmap
};

// Internal, for TApplication, which owns GDI+'s life: starts GDI+ and returns its token,
// or 0 when gdiplus.dll cannot be had or GDI+ will not start. No box either way.
ULONG_PTR StartGdiplusSession() noexcept;
// Shuts down the GDI+ that StartGdiplusSession started (`token` not 0).
void ShutdownGdiplusSession(ULONG_PTR token) noexcept;
