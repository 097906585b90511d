/*
 * Wraps a Win32 top-level window in a form object. CreateWindowFrame registers the class once,
 * creates the fonts and passes `this` to CreateWindowExW; WindowProc stores that pointer at
 * WM_NCCREATE, and every later message goes through HandleMessage. HandleMessage routes owner-draw
 * painting to registered children, WM_CLOSE to the action FormClose picks, and timers to
 * FormTimer. Exceptions from any handler go to the owner instead of leaving the window procedure.
 * At WM_NCDESTROY the form and its children drop their window handles, so SetCaption, Show and
 * StopTimer then do nothing.
 */
#include "platform/form.h"

#include <algorithm>
#include <exception>

#include "base/errors.h"
#include "base/texts.h"

namespace {

constexpr DWORD kFormStyle = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;  // no WS_SYSMENU
constexpr DWORD kFormExStyle = WS_EX_TOOLWINDOW | WS_EX_WINDOWEDGE;

HFONT MakeTahoma(int weight) {
  // A negative height asks for that character height in logical units rather than a cell height.
  return ::CreateFontW(-11, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

void RegisterFormClass(const wchar_t* name, WNDPROC proc) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof existing;
  // A second form of the same class finds it registered already, and registering again would fail.
  if (::GetClassInfoExW(instance, name, &existing)) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // The system-colour index plus one is how a class names a system-colour brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = ::LoadIconW(instance, L"MAINICON");
  wc.hIconSm = static_cast<HICON>(::LoadImageW(instance, L"MAINICON", IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), 0));
  wc.lpszClassName = name;
  ::RegisterClassExW(&wc);
}

}  // namespace

TForm::~TForm() {
  // The controls, members of the derived form, are gone already.
  children_.clear();
  // This runs WM_NCDESTROY through HandleMessage, which clears handle_ and the stored pointer
  // while the object still exists.
  if (handle_) ::DestroyWindow(handle_);
}

TForm* TForm::FromHandle(HWND window) {
  if (!window) return nullptr;
  // Only windows of our own procedure carry a TForm pointer.
  if (reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(window, GWLP_WNDPROC)) != &TForm::WindowProc)
    return nullptr;
  // Null before WM_NCCREATE has stored it and again after WM_NCDESTROY clears it.
  return reinterpret_cast<TForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

void TForm::CreateWindowFrame(int clientWidth, int clientHeight, const wchar_t* windowClass) {
  RegisterFormClass(windowClass, &TForm::WindowProc);
  font_.reset(MakeTahoma(FW_NORMAL));
  boldFont_.reset(MakeTahoma(FW_BOLD));
  // Grows the wanted client rectangle by caption and borders for this style, so the client area
  // comes out exactly clientWidth by clientHeight.
  RECT frame{0, 0, clientWidth, clientHeight};
  ::AdjustWindowRectEx(&frame, kFormStyle, FALSE, kFormExStyle);
  HWND window = ::CreateWindowExW(kFormExStyle, windowClass, L"", kFormStyle, 0, 0,
                                  frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                  nullptr, ::GetModuleHandleW(nullptr), this);
  // Fonts already made stay owned by font_ and boldFont_ and are freed with the form.
  if (!window) throw Error(WindowCreationErrorText(windowClass));
  ::SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(Font()), FALSE);
}

TForm* TFormChild::JoinParentForm(HWND parent) {
  TForm* form = TForm::FromHandle(parent);
  // A parent that is not a form window leaves the child unregistered: never painted, and its
  // handle never cleared.
  if (form) form->RegisterChild(this);
  return form;
}

void TForm::RegisterChild(TFormChild* child) {
  // A child joining twice is kept once, so it is painted once.
  if (std::find(children_.begin(), children_.end(), child) == children_.end())
    children_.push_back(child);
}

void TForm::SetCaption(const std::wstring& text) {
  if (handle_) ::SetWindowTextW(handle_, text.c_str());
}

bool TForm::Visible() const { return handle_ && ::IsWindowVisible(handle_); }

void TForm::Show() {
  if (!handle_) return;
  if (!shown_) {
    // Set before FormShow runs, so a handler that calls Show again does not rerun it.
    shown_ = true;
    try {
      FormShow();
    } catch (...) {
      owner_.HandleException(std::current_exception());
    }
  }
  if (!handle_) return;  // closed while the handler ran
  RECT window;
  ::GetWindowRect(handle_, &window);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(handle_, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  const int width = window.right - window.left;
  const int height = window.bottom - window.top;
  // Centred in the work area (taskbar excluded) of the nearest monitor: a work area from 0 to 1920
  // and a 400-wide window give left 760.
  const int left = work.left + ((work.right - work.left) - width) / 2;
  const int top = work.top + ((work.bottom - work.top) - height) / 2;
  ::SetWindowPos(handle_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(handle_, SW_SHOW);
}

void TForm::CloseRequested() {
  // A FormClose that leaves the action untouched hides the form. caNone keeps it as it is, and
  // caMinimize returns before the owner hears anything; only a hide or a free counts as closed.
  TCloseAction action = TCloseAction::caHide;
  FormClose(action);
  if (action == TCloseAction::caNone) return;
  if (action == TCloseAction::caMinimize) {
    ::ShowWindow(handle_, SW_MINIMIZE);
    return;
  }
  // With caFree, WM_NCDESTROY has nulled handle_ before FormClosed runs.
  if (action == TCloseAction::caFree)
    ::DestroyWindow(handle_);
  else
    ::ShowWindow(handle_, SW_HIDE);
  owner_.FormClosed(*this);
}

LRESULT CALLBACK TForm::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages before WM_NCCREATE, such as WM_GETMINMAXINFO, find no stored pointer and get default
  // handling.
  if (msg == WM_NCCREATE) {
    auto* form = static_cast<TForm*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    form->handle_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!form) return ::DefWindowProcW(hwnd, msg, wp, lp);
  // No exception may leave a window procedure: what the form does not handle goes to
  // its owner's error box, and the message loop goes on. The owner is taken first: it
  // outlives the form, which a handler may have ended.
  TFormOwner& owner = form->owner_;
  try {
    return form->HandleMessage(msg, wp, lp);
  } catch (...) {
    owner.HandleException(std::current_exception());
    return 0;
  }
}

LRESULT TForm::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      // An hwndItem that belongs to no registered child falls through to default processing.
      for (TFormChild* child : children_) {
        if (child->handle_ == item->hwndItem) {
          child->Paint(item->hDC, item->rcItem);
          return TRUE;
        }
      }
      break;
    }
    case WM_CLOSE: CloseRequested(); return 0;
    case WM_TIMER: FormTimer(static_cast<UINT_PTR>(wp)); return 0;
    // The window's last message. The handle is copied first because handle_ is nulled before
    // DefWindowProcW needs it. Clearing the stored pointer keeps any later message from reaching
    // this form.
    case WM_NCDESTROY: {
      HWND window = handle_;
      for (TFormChild* child : children_) child->handle_ = nullptr;
      handle_ = nullptr;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      return ::DefWindowProcW(window, msg, wp, lp);
    }
    default: break;
  }
  return ::DefWindowProcW(handle_, msg, wp, lp);
}

void TForm::StartTimer(UINT_PTR id, UINT intervalMs) {
  // Reusing an id replaces that timer's interval.
  if (!::SetTimer(handle_, id, intervalMs, nullptr)) throw Error(TimerErrorText(::GetLastError()));
}

void TForm::StopTimer(UINT_PTR id) {
  // Once the window is gone its timers are gone too.
  if (handle_) ::KillTimer(handle_, id);
}
