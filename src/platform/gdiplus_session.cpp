#include "platform/gdiplus_session.h"

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include "platform/system_library.h"

namespace {

using Gdiplus::GdiplusShutdown;
using Gdiplus::GdiplusStartup;

ULONG_PTR token = 0;
bool tried = false;

}  // namespace

bool StartGdiplusOnce() noexcept {
  if (tried) return token != 0;
  tried = true;
  // GDI+ is a side-by-side assembly whose place is not documented on every Vista and 7: one
  // that cannot be had, or cannot start, costs the picture and nothing else.
  const auto startup = FIND_SYSTEM_FUNCTION(kGdiplusDll, GdiplusStartup);
  Gdiplus::GdiplusStartupInput input;
  if (!startup || startup(&token, &input, nullptr) != Gdiplus::Ok) token = 0;
  return token != 0;
}

void EndGdiplusSession() noexcept {
  if (!token) return;
  if (const auto shutdown = FIND_SYSTEM_FUNCTION(kGdiplusDll, GdiplusShutdown)) shutdown(token);
  token = 0;
}
