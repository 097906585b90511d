#pragma once
// A small GUI toolkit over Win32: the application object with its message loop, a form
// with labels, a picture and a progress bar, message boxes and the error box.
// Everything here is used on the UI thread only, except where a comment says otherwise.
#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_handles.h"

class TForm;

class TApplication {
 public:
  TApplication() = default;
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Registers the window classes, loads comctl32 v6, and sets up the path on which other
  // threads hand work to this one (InitializeUiDispatch). GDI+ waits for the first picture.
  void Initialize();
  // When set, Run() shows the main form (running its show handler) before the loop.
  bool ShowMainForm = true;
  // The first form created becomes the main form. Created hidden; its show handler does
  // not run yet. The application owns it.
  template <typename Form>
  Form* CreateForm() {
    auto form = std::make_unique<Form>();
    Form* raw = form.get();
    AddForm(std::move(form));
    return raw;
  }
  // Shows the main form (when ShowMainForm), then dispatches messages until Terminate()
  // is taken up or the main form is closed.
  void Run();
  // The end of the program: the loop ends once the messages already waiting are handled.
  // From another thread the request travels the ordered UI path (QueueOnUiThread).
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Handles every pending message, returning as soon as the queue is empty. A quit
  // request met on the way is put back for the loop and marks the application terminated.
  void ProcessMessages();
  // A modal box owned by the main form when it is visible; returns the button pressed.
  int MessageBox(const std::wstring& text, const std::wstring& caption, UINT flags);
  // The error box for an error nobody handled: ErrorBoxText(message), Title(), MB_ICONERROR|MB_OK.
  void HandleException(const std::exception& error);
  // The same for a caught exception of any type (from catch (...)).
  void HandleException(std::exception_ptr error);
  std::wstring Title() const;
  TForm* MainForm() const { return mainForm_; }

  // Internal: called by TForm when the main form has been closed for good.
  void MainFormClosed();
  // Internal: GDI+ started on the first call (shut down with the application); false, and
  // no box, when it cannot be had or will not start. Tried once.
  bool StartGdiplus() noexcept;

 private:
  void AddForm(std::unique_ptr<TForm> form);
  HWND BoxOwner() const;
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
  ULONG_PTR gdiplusToken_ = 0;
  bool gdiplusTried_ = false;
};

extern TApplication Application;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

// Child controls. Each is a real child window, so its class, position and text can be
// read from outside (the tests do). The form that owns the parent window keeps a list
// of them to paint owner-drawn ones and to forget their handles when it is destroyed.
class TControl {
 public:
  virtual ~TControl() = default;
  HWND Handle() const { return handle_; }
  // The recorded handle still names this control's own window: not destroyed, and not a
  // handle value that the system has since given to another window.
  bool HasOwnWindow() const;
  void SetCaption(const std::wstring& text);
  std::wstring Caption() const;
  // Owner-drawn controls paint themselves here (the form's WM_DRAWITEM).
  virtual void Paint(HDC, const RECT&) const {}

 protected:
  // Creates the child window and hands it to the form that owns `parent`.
  void CreateChild(HWND parent, const wchar_t* windowClass, DWORD style, int left, int top,
                   int width, int height, const std::wstring& text);
  HWND handle_ = nullptr;

 private:
  friend class TForm;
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
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  HWND handle_ = nullptr;
  UniqueGdiObject font_;
  UniqueGdiObject boldFont_;
  std::vector<TControl*> controls_;
  bool shown_ = false;
};

// The modal message dialog of the error kind: caption kFailureBoxCaption, error icon, one default
// OK button, centred on the screen, no help.
void MessageDlgError(const std::wstring& text);
