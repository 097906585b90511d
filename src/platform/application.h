#pragma once
// The application object with its message loop, the forms it owns, its message boxes and
// the error box. Used on the UI thread only, except where a comment says otherwise.
#include <windows.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/form.h"

class TApplication : public TFormOwner {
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
  // The first form created becomes the main form. Created hidden, reporting to the
  // application; its show handler does not run yet. The application owns it.
  template <typename Form>
  Form* CreateForm() {
    auto form = std::make_unique<Form>(*this);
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
  // The same for a caught exception of any type (from catch (...)); also what its forms
  // report.
  void HandleException(std::exception_ptr error) override;
  std::wstring Title() const;
  TForm* MainForm() const { return mainForm_; }

 private:
  // Closing the main form ends the program.
  void FormClosed(TForm& form) override;
  void AddForm(std::unique_ptr<TForm> form);
  HWND BoxOwner() const;
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
};

extern TApplication Application;

// The modal message dialog of the error kind: caption kFailureBoxCaption, error icon, one default
// OK button, centred on the screen, no help.
void MessageDlgError(const std::wstring& text);
