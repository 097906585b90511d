#pragma once
// The form: a top-level window with its fonts, its controls, its timers and its show and
// close events. Used on the UI thread only.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/gdi_handles.h"

class TControl;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

class TForm {
 public:
  TForm() = default;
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
  friend class TControl;
  void RegisterControl(TControl* control);
  void CloseRequested();
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp);
  HWND handle_ = nullptr;
  UniqueGdiObject font_;
  UniqueGdiObject boldFont_;
  std::vector<TControl*> controls_;
  bool shown_ = false;
};
