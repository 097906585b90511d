/*
 * Holds the one application object: Initialize prepares common controls and cross-thread dispatch,
 * forms are handed over with the first becoming main, and Run shows it and pumps messages until a
 * quit arrives. Terminate or closing the main form posts that quit; errors end in an error box
 * owned by the visible main form.
 */
#include "platform/application.h"

#include <commctrl.h>

#include <utility>

#include "platform/ansi_text.h"
#include "platform/case_mapping.h"
#include "platform/dll_search.h"
#include "platform/form.h"
#include "platform/gdiplus_session.h"
#include "platform/process_info.h"
#include "platform/ui_dispatch.h"
#include "base/error_text.h"
#include "base/errors.h"
#include "base/texts.h"

TApplication Application;

TApplication::~TApplication() {
  forms_.clear();  // the pictures' bitmaps go before GDI+ does
  EndGdiplusSession();
}

void TApplication::Initialize() {
  // The theming DLLs, before the first control is registered or created.
  PrepareLaterLoads(L"comctl32.dll");
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  // Progress bars plus the standard window classes such as STATIC, which the controls create.
  controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
  ::InitCommonControlsEx(&controls);
  // Work handed over from another thread has no caller left to take its error: the error
  // box does.
  InitializeUiDispatch([this](std::exception_ptr error) { HandleException(error); });
}

void TApplication::AddForm(std::unique_ptr<TForm> form) {
  // Only the first form added becomes the main form; later ones are just kept alive here.
  if (!mainForm_) mainForm_ = form.get();
  forms_.push_back(std::move(form));
}

void TApplication::Run() {
  if (ShowMainForm && mainForm_) mainForm_->Show();
  MSG msg;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    // Zero means WM_QUIT was taken, -1 a failed call; either ends the loop.
    if (got == 0 || got == -1) break;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  terminated_ = true;
  // Work that other threads still hand over has nowhere to go now.
  ShutdownUiDispatch();
}

void TApplication::Terminate() {
  terminated_ = true;
  // PostQuitMessage targets the calling thread's queue, hence the hop to the UI thread from
  // elsewhere.
  if (IsUiThread())
    ::PostQuitMessage(0);
  else
    QueueOnUiThread([] { ::PostQuitMessage(0); });
}

void TApplication::ProcessMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Leave the request for the loop that owns it.
      terminated_ = true;
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

HWND TApplication::BoxOwner() const {
  // Null while the main form is missing or hidden, so the box then has no owner.
  return mainForm_ && mainForm_->Visible() ? mainForm_->Handle() : nullptr;
}

int TApplication::MessageBox(const std::wstring& text, const std::wstring& caption, UINT flags) {
  return ::MessageBoxW(BoxOwner(), text.c_str(), caption.c_str(), flags);
}

void TApplication::HandleException(const std::exception& error) {
  const auto* own = dynamic_cast<const Error*>(&error);
  // An Error carries its own wide message; any other exception's what() is read as ANSI-code-page
  // text.
  const std::wstring message = own ? own->message() : DecodeAnsi(error.what());
  ::MessageBoxW(BoxOwner(), ErrorBoxText(message).c_str(), Title().c_str(), MB_OK | MB_ICONERROR);
}

void TApplication::HandleException(std::exception_ptr error) {
  try {
    // Rethrowing recovers the exception's type; anything not derived from std::exception gets the
    // unknown-error text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    HandleException(e);
  } catch (...) {
    HandleException(Error(kUnknownErrorText));
  }
}

std::wstring TApplication::Title() const {
  return ApplicationTitle(OwnExecutablePath(), SystemLowerCase());
}

void TApplication::FormClosed(TForm& form) {
  if (&form != mainForm_) return;
  terminated_ = true;
  ::PostQuitMessage(0);
}

void MessageDlgError(const std::wstring& text) {
  ::MessageBoxW(nullptr, text.c_str(), kFailureBoxCaption,
                MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
}
