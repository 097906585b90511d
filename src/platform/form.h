#pragma once
// The form: a top-level window with its fonts, its child controls, its timers and its show
// and close events, reporting to its owner. Used on the UI thread only.
#include <windows.h>

#include <exception>
#include <string>
#include <vector>

#include "platform/gdi_handles.h"

class TForm;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

// What a form reports to (the application that owns it): an error that its handlers let
// escape, caught at the window procedure or at Show, and its close for good. Every form has
// one from its creation on (CreateForm gives the application), so no such error is lost.
class TFormOwner {
 public:
  virtual void HandleException(std::exception_ptr error) = 0;
  // The form's window has been hidden or destroyed by a close.
  virtual void FormClosed(TForm& form) = 0;

 protected:
  ~TFormOwner() = default;
};

// What the form knows of a child control of its window: the child's window, which the form
// forgets when its own is destroyed, and its painting when it is owner-drawn.
class TFormChild {
 public:
  HWND Handle() const { return handle_; }
  // Owner-drawn controls paint themselves here (the form's WM_DRAWITEM).
  virtual void Paint(HDC, const RECT&) const {}

 protected:
  ~TFormChild() = default;
  // The form whose window is `parent` (nullptr for any other window), which from now on
  // paints this child and forgets its window with its own.
  TForm* JoinParentForm(HWND parent);
  HWND handle_ = nullptr;

 private:
  friend class TForm;
};

class TForm {
 public:
  // `owner` outlives the form.
  explicit TForm(TFormOwner& owner) : owner_(owner) {}
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;
  HWND Handle() const { return handle_; }
  void SetCaption(const std::wstring& text);
  bool Visible() const;
  // Runs the show handler (window still hidden; once in the form's life), centres the
  // form on its monitor's work area and makes it visible. An error from the show handler
  // goes to the error box first and the show goes on.
  void Show();
  // The form whose window is `window`, or nullptr.
  static TForm* FromHandle(HWND window);
  HFONT Font() const { return static_cast<HFONT>(font_.get()); }
  HFONT BoldFont() const { return static_cast<HFONT>(boldFont_.get()); }
  // A timer of the form's window: FormTimer(id) runs on the UI thread every `intervalMs`
  // until StopTimer(id). Needs no other thread: it fires while a worker is blocked.
  void StartTimer(UINT_PTR id, UINT intervalMs);
  void StopTimer(UINT_PTR id);

 protected:
  // Creates the hidden window: tool-window frame, no border icons, button-face
  // background, the given client size, Tahoma 11 px. `windowClass` names the window
  // class (registered on first use), so outside tools can find the form by it.
  void CreateWindowFrame(int clientWidth, int clientHeight, const wchar_t* windowClass = L"TForm");
  // The form's show and close events.
  virtual void FormShow() {}
  virtual void FormClose(TCloseAction& action) { action = TCloseAction::caHide; }
  virtual void FormTimer(UINT_PTR /*id*/) {}

 private:
  friend class TFormChild;
  void RegisterChild(TFormChild* child);
  void CloseRequested();
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp);
  TFormOwner& owner_;
  HWND handle_ = nullptr;
  UniqueGdiObject font_;
  UniqueGdiObject boldFont_;
  std::vector<TFormChild*> children_;
  bool shown_ = false;
};
