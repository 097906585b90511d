#pragma once
// The child controls of a form: the control base, labels and the progress bar (the
// picture is platform/picture.h). Used on the UI thread only.
#include <windows.h>

#include <string>

#include "platform/form.h"

// Child controls. Each is a real child window, so its class, position and text can be
// read from outside (the tests do). The form that owns the parent window keeps a list
// of them (TFormChild) to paint owner-drawn ones and to forget their handles when it is
// destroyed.
class TControl : public TFormChild {
 public:
  virtual ~TControl() = default;
  // The recorded handle still names this control's own window: not destroyed, and not a
  // handle value that the system has since given to another window.
  bool HasOwnWindow() const;
  void SetCaption(const std::wstring& text);
  std::wstring Caption() const;

 protected:
  // Creates the child window and hands it to the form that owns `parent`.
  void CreateChild(HWND parent, const wchar_t* windowClass, DWORD style, int left, int top,
                   int width, int height, const std::wstring& text);
};

// A label: word wrap and left alignment or one centred line; vertical centring optional.
// Drawn on the button face in the window-text colour.
class TLabel : public TControl {
 public:
  struct Style {
    bool wordWrap = false;
    bool centreHorizontally = false;
    bool centreVertically = false;
    bool bold = false;
  };
  void Create(HWND parent, int left, int top, int width, int height, const std::wstring& text,
              Style style);
  void Paint(HDC dc, const RECT& rect) const override;

 private:
  Style style_;
  HFONT font_ = nullptr;  // the form's regular or bold font; the form owns it
};

// comctl32 progress bar; values are applied in the order they are set, and only to the
// bar's own window (HasOwnWindow): work queued for a bar may arrive after it is gone.
class TProgressBar : public TControl {
 public:
  void Create(HWND parent, int left, int top, int width, int height);
  void SetMax(int value);  // keeps the minimum
  void SetPosition(int value);
  int Max() const;
  int Min() const;
  int Position() const;
};
