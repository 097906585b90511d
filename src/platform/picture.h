#pragma once
// The picture control. It alone needs GDI+ (platform/gdiplus_session.h), started at its
// first paint. Used on the UI thread only.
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
