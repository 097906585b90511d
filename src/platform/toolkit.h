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

class TForm;

class TApplication {
 public:
  // Registers the window classes, loads comctl32 v6 and GDI+.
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
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Handles every pending message, returning as soon as the queue is empty.
  void ProcessMessages();
  // A modal box owned by the main form when it is visible; returns the button pressed.
  int MessageBox(const std::wstring& text, const std::wstring& caption, UINT flags);
  // The error box for an error nobody handled: ErrorBoxText(message), Title(), MB_ICONERROR|MB_OK.
  void HandleException(const std::exception& error);
  std::wstring Title() const;
  TForm* MainForm() const { return mainForm_; }

  // Internal: called by TForm when the main form has been closed for good.
  void MainFormClosed();

 private:
  void AddForm(std::unique_ptr<TForm> form);
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
};

extern TApplication Application;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

// Child controls. Each is a real child window, so its class, position and text can be
// read from outside (the tests do).
class TControl {
 public:
  virtual ~TControl() = default;
  HWND Handle() const { return handle_; }
  void SetCaption(const std::wstring& text);
  std::wstring Caption() const;

 protected:
  HWND handle_ = nullptr;
};

// A label: word wrap and left alignment or one centred line; vertical centring optional.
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
  void Paint(HDC dc, const RECT& rect) const;  // called from the form's WM_DRAWITEM

 private:
  Style style_;
};

// A picture drawn with alpha from a PNG resource (RCDATA).
class TImage : public TControl {
 public:
  void Create(HWND parent, int left, int top, int resourceId);
  void Paint(HDC dc, const RECT& rect) const;

 private:
  std::shared_ptr<void> image_;  // the decoded GDI+ bitmap
};

// comctl32 progress bar; values are applied in the order they are set.
class TProgressBar : public TControl {
 public:
  void Create(HWND parent, int left, int top, int width, int height);
  void SetMax(int value);
  void SetPosition(int value);
  int Max() const;
  int Min() const;
  int Position() const;
};

class TForm {
 public:
  virtual ~TForm();
  HWND Handle() const { return handle_; }
  void SetCaption(const std::wstring& text);
  bool Visible() const;
  // Runs the show handler (window still hidden), centres the form on its monitor's work
  // area and makes it visible. An error from the show handler goes to the error box
  // first and the show goes on.
  void Show();
  // Asks the form to close, as a close request from outside would.
  void Close();
  bool Destroyed() const { return handle_ == nullptr; }

 protected:
  // Creates the hidden window: tool-window frame, no border icons, button-face
  // background, the given client size, Tahoma 11 px.
  void CreateWindowFrame(int clientWidth, int clientHeight);
  HFONT Font() const { return font_; }
  HFONT BoldFont() const { return boldFont_; }
  // The form's show and close events.
  virtual void FormShow() {}
  virtual void FormClose(TCloseAction& action) { action = TCloseAction::caHide; }
  // Controls to paint in WM_DRAWITEM.
  void RegisterLabel(TLabel* label);
  void RegisterImage(TImage* image);

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  HWND handle_ = nullptr;
  HFONT font_ = nullptr;
  HFONT boldFont_ = nullptr;
  std::vector<TLabel*> labels_;
  std::vector<TImage*> images_;
  bool shown_ = false;
};

// The modal message dialog of the error kind: caption "Error", error icon, one default
// OK button, centred on the screen, no help.
void MessageDlgError(const std::wstring& text);
