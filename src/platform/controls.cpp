/*
 * Wraps Win32 child windows as controls: CreateChild creates each, tags it with a property
 * pointing at its TControl and gives it the form's font. Labels are owner-drawn through Paint;
 * progress-bar calls go through PBM messages, guarded by HasOwnWindow.
 */
#include "platform/controls.h"

#include <commctrl.h>

#include "platform/form.h"
#include "base/errors.h"
#include "base/texts.h"

namespace {

// Window property that names the control a child window was created for.
constexpr const wchar_t* kControlProperty = L"VeskControl";

}  // namespace

void TControl::CreateChild(HWND parent, const wchar_t* windowClass, DWORD style, int left, int top,
                           int width, int height, const std::wstring& text) {
  handle_ = ::CreateWindowExW(0, windowClass, text.c_str(),
                              WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, left, top, width,
                              height, parent, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (!handle_) throw Error(WindowCreationErrorText(windowClass));
  ::SetPropW(handle_, kControlProperty, this);
  // Only when the parent belongs to a form does the child take that form's regular font.
  if (TForm* form = JoinParentForm(parent)) {
    ::SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(form->Font()), FALSE);
  }
}

bool TControl::HasOwnWindow() const {
  // IsWindow rules out a destroyed handle, and the property set in CreateChild rules out another
  // window that has since received the same handle value.
  return handle_ && ::IsWindow(handle_) && ::GetPropW(handle_, kControlProperty) == this;
}

void TControl::SetCaption(const std::wstring& text) {
  if (!handle_) return;
  ::SetWindowTextW(handle_, text.c_str());
  ::InvalidateRect(handle_, nullptr, TRUE);
}

std::wstring TControl::Caption() const {
  if (!handle_) return {};
  // Room for the terminator; the string is then cut to the count actually copied, so a failed read
  // leaves it empty.
  std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(handle_)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(::GetWindowTextW(handle_, text.data(), static_cast<int>(text.size()))));
  return text;
}

void TLabel::Create(HWND parent, int left, int top, int width, int height, const std::wstring& text,
                    Style style) {
  style_ = style;
  // SS_OWNERDRAW leaves drawing to Paint, which the owning form calls.
  CreateChild(parent, L"STATIC", SS_OWNERDRAW, left, top, width, height, text);
  if (TForm* form = TForm::FromHandle(parent)) {
    font_ = style.bold ? form->BoldFont() : form->Font();
    ::SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  }
}

void TLabel::Paint(HDC dc, const RECT& rect) const {
  ::FillRect(dc, &rect, ::GetSysColorBrush(COLOR_BTNFACE));
  const std::wstring text = Caption();
  // The previous font is put back afterwards so the DC is returned as it came.
  HGDIOBJ previousFont = font_ ? ::SelectObject(dc, font_) : nullptr;
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
  UINT format = DT_NOPREFIX | DT_EXPANDTABS;
  format |= style_.wordWrap ? DT_WORDBREAK : 0;
  format |= style_.centreHorizontally ? DT_CENTER : DT_LEFT;
  RECT box = rect;
  if (style_.centreVertically) {
    // Measure the wrapped text, then put its block in the middle of the box.
    RECT measured = rect;
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &measured, format | DT_CALCRECT);
    // Example: a 40-pixel box with 16 pixels of measured text leaves free 24, so the block starts
    // 12 below the top.
    const int free = (rect.bottom - rect.top) - (measured.bottom - measured.top);
    box.top = rect.top + free / 2;
    box.bottom = box.top + (measured.bottom - measured.top);
  }
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format);
  if (previousFont) ::SelectObject(dc, previousFont);
}

void TProgressBar::Create(HWND parent, int left, int top, int width, int height) {
  // Starts at range 0 to 100, position 0.
  CreateChild(parent, PROGRESS_CLASSW, 0, left, top, width, height, L"");
  ::SendMessageW(handle_, PBM_SETRANGE32, 0, 100);
  ::SendMessageW(handle_, PBM_SETPOS, 0, 0);
}

// Reads the current minimum back first so only the maximum changes.
void TProgressBar::SetMax(int value) {
  if (!HasOwnWindow()) return;
  ::SendMessageW(handle_, PBM_SETRANGE32, static_cast<WPARAM>(Min()), static_cast<LPARAM>(value));
}

void TProgressBar::SetPosition(int value) {
  if (!HasOwnWindow()) return;
  ::SendMessageW(handle_, PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

int TProgressBar::Max() const {
  // PBM_GETRANGE returns the high limit for FALSE and the low limit for TRUE; without its window
  // each getter reports 0.
  return HasOwnWindow() ? static_cast<int>(::SendMessageW(handle_, PBM_GETRANGE, FALSE, 0)) : 0;
}

int TProgressBar::Min() const {
  return HasOwnWindow() ? static_cast<int>(::SendMessageW(handle_, PBM_GETRANGE, TRUE, 0)) : 0;
}

int TProgressBar::Position() const {
  return HasOwnWindow() ? static_cast<int>(::SendMessageW(handle_, PBM_GETPOS, 0, 0)) : 0;
}
