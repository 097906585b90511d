/*
 * A small window toolkit over Win32. One global TApplication owns the forms, runs the message loop
 * and shows errors in a box. Each TForm owns a top-level window whose procedure routes messages to
 * it. TControl children register with the form that parents them, so owner-drawn ones are painted
 * through it. A form's frame must exist before its controls are created, since a control finds its
 * form through the parent window. GDI+ starts at the first image paint and is shut down only after
 * the forms are released.
 */
#include "platform/toolkit.h"

#include <commctrl.h>
#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>
#include <utility>

#include "platform/ansi_text.h"
#include "platform/case_mapping.h"
#include "platform/dll_search.h"
#include "platform/process_info.h"
#include "platform/system_library.h"
#include "platform/thread.h"
#include "base/error_text.h"
#include "base/errors.h"
#include "base/texts.h"

// The one instance the code below names directly; as a static, its destructor releases the forms
// and GDI+ only at the program's end.
TApplication Application;

namespace {

// GDI+ through its flat functions, taken from the system folder's gdiplus.dll (its C++
// classes would make the executable import it). Drawing code runs in window procedures and
// must not throw: a function that cannot be had there just leaves the picture out.
using namespace Gdiplus::DllExports;
using Gdiplus::GdiplusShutdown;
using Gdiplus::GdiplusStartup;
constexpr const wchar_t* kGdiplus = L"gdiplus.dll";

// Without WS_SYSMENU the caption has neither a close box nor a system menu.
constexpr DWORD kFormStyle = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;  // no WS_SYSMENU
// WS_EX_TOOLWINDOW gives a thin caption and keeps the window off the taskbar.
constexpr DWORD kFormExStyle = WS_EX_TOOLWINDOW | WS_EX_WINDOWEDGE;
// Window property that names the control a child window was created for.
constexpr const wchar_t* kControlProperty = L"VeskControl";

HFONT MakeTahoma(int weight) {
  // A negative height asks for a character height of 11 logical units rather than a cell height.
  return ::CreateFontW(-11, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

void RegisterFormClass(const wchar_t* name, WNDPROC proc) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof existing;
  // A class is registered once per name; a later form with the same class name reuses the first
  // procedure and icons.
  if (::GetClassInfoExW(instance, name, &existing)) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // A system colour index plus one is how a window class takes that system colour as its
  // background brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = ::LoadIconW(instance, L"MAINICON");
  wc.hIconSm = static_cast<HICON>(::LoadImageW(instance, L"MAINICON", IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), 0));
  wc.lpszClassName = name;
  ::RegisterClassExW(&wc);
}

struct BitmapDeleter {
  void operator()(void* bitmap) const {
    // Looked up without throwing, because this runs inside a destructor.
    if (const auto dispose = FIND_SYSTEM_FUNCTION(kGdiplus, GdipDisposeImage))
      dispose(static_cast<Gdiplus::GpImage*>(bitmap));
  }
};

// The picture's size in pixels; 0 by 0 when GDI+ cannot tell.
SIZE BitmapSize(void* bitmap) {
  UINT width = 0;
  UINT height = 0;
  const auto getWidth = FIND_SYSTEM_FUNCTION(kGdiplus, GdipGetImageWidth);
  const auto getHeight = FIND_SYSTEM_FUNCTION(kGdiplus, GdipGetImageHeight);
  auto* image = static_cast<Gdiplus::GpImage*>(bitmap);
  // Both functions must exist and both calls succeed; any failure gives 0 by 0 rather than a
  // half-known size.
  if (!getWidth || !getHeight || getWidth(image, &width) != Gdiplus::Ok ||
      getHeight(image, &height) != Gdiplus::Ok) {
    return SIZE{0, 0};
  }
  return SIZE{static_cast<LONG>(width), static_cast<LONG>(height)};
}

// A GDI+ bitmap decoded from a PNG stored as RCDATA, or nullptr.
std::shared_ptr<void> LoadPngResource(int resourceId) {
  HMODULE module = ::GetModuleHandleW(nullptr);
  HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(resourceId), MAKEINTRESOURCEW(10));
  if (!info) return nullptr;
  HGLOBAL loaded = ::LoadResource(module, info);
  const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
  const DWORD size = ::SizeofResource(module, info);
  // A resource of zero bytes holds no picture, so it ends here like a missing one.
  if (!bytes || size == 0) return nullptr;
  // The stream owns a copy: GDI+ may read the data again while the bitmap lives.
  UniqueGlobalMemory copy(::GlobalAlloc(GMEM_MOVEABLE, size));
  // On these early returns the owner still frees the block.
  if (!copy) return nullptr;
  void* target = ::GlobalLock(copy.get());
  if (!target) return nullptr;
  std::copy_n(static_cast<const char*>(bytes), size, static_cast<char*>(target));
  ::GlobalUnlock(copy.get());
  ComPtr<IStream> stream;
  // TRUE lets the stream free the block at its last release; until this call succeeds, the block
  // is still owned here.
  if (FAILED(::CreateStreamOnHGlobal(copy.get(), TRUE, stream.put()))) return nullptr;
  copy.release();  // the stream frees it with its last release
  const auto fromStream = FIND_SYSTEM_FUNCTION(kGdiplus, GdipCreateBitmapFromStream);
  Gdiplus::GpBitmap* decoded = nullptr;
  // A decoder that reports Ok yet yields no bitmap counts as a failure too.
  if (!fromStream || fromStream(stream.get(), &decoded) != Gdiplus::Ok || !decoded) return nullptr;
  // The bitmap is disposed through GDI+ when the last image holding the pointer lets it go.
  return std::shared_ptr<void>(decoded, BitmapDeleter{});
}

}  // namespace

// ---- TApplication -----------------------------------------------------------------

TApplication::~TApplication() {
  forms_.clear();  // the bitmaps go before GDI+ does
  // A zero token means GDI+ never started, so there is nothing to shut down.
  if (gdiplusToken_) {
    if (const auto shutdown = FIND_SYSTEM_FUNCTION(kGdiplus, GdiplusShutdown))
      shutdown(gdiplusToken_);
  }
}

void TApplication::Initialize() {
  // The theming DLLs, before the first control is registered or created.
  PrepareLaterLoads(L"comctl32.dll");
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  // Only the progress bar and the standard classes are registered, the ones the controls below
  // create.
  controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
  ::InitCommonControlsEx(&controls);
  // Work handed over from another thread has no caller left to take its error: the error
  // box does.
  InitializeUiDispatch([this](std::exception_ptr error) { HandleException(error); });
}

bool TApplication::StartGdiplus() noexcept {
  // There is one attempt per run: later calls return the first outcome, so a failed start is not
  // retried on every paint.
  if (gdiplusTried_) return gdiplusToken_ != 0;
  gdiplusTried_ = true;
  // GDI+ is a side-by-side assembly whose place is not documented on every Vista and 7: one
  // that cannot be had, or cannot start, costs the picture and nothing else.
  const auto startup = FIND_SYSTEM_FUNCTION(kGdiplus, GdiplusStartup);
  Gdiplus::GdiplusStartupInput input;
  // A failed start leaves the token at zero, which the destructor and later calls read as not
  // started.
  if (!startup || startup(&gdiplusToken_, &input, nullptr) != Gdiplus::Ok) gdiplusToken_ = 0;
  return gdiplusToken_ != 0;
}

void TApplication::AddForm(std::unique_ptr<TForm> form) {
  // The first form added becomes the main form, and closing it ends the program.
  if (!mainForm_) mainForm_ = form.get();
  forms_.push_back(std::move(form));
}

void TApplication::Run() {
  if (ShowMainForm && mainForm_) mainForm_->Show();
  MSG msg;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    // 0 means WM_QUIT and -1 an error; both end the loop, so an error cannot make it spin.
    if (got == 0 || got == -1) break;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // Set before dispatch shuts down, so image paints that still arrive skip decoding.
  terminated_ = true;
  // Work that other threads still hand over has nowhere to go now.
  ShutdownUiDispatch();
}

void TApplication::Terminate() {
  terminated_ = true;
  // PostQuitMessage posts to the calling thread's queue, so a worker hands the call to the UI
  // thread instead.
  if (IsUiThread())
    ::PostQuitMessage(0);
  else
    QueueOnUiThread([] { ::PostQuitMessage(0); });
}

void TApplication::ProcessMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // A nested loop must not swallow the quit: it is posted again with the same exit code, so the
    // outer GetMessage loop ends on it.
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
  // A box is owned by the main form only while that form is visible; otherwise it gets no owner.
  return mainForm_ && mainForm_->Visible() ? mainForm_->Handle() : nullptr;
}

int TApplication::MessageBox(const std::wstring& text, const std::wstring& caption, UINT flags) {
  return ::MessageBoxW(BoxOwner(), text.c_str(), caption.c_str(), flags);
}

void TApplication::HandleException(const std::exception& error) {
  // The program's own Error carries wide text; any other exception offers only narrow what(),
  // passed through DecodeAnsi.
  const auto* own = dynamic_cast<const Error*>(&error);
  const std::wstring message = own ? own->message() : DecodeAnsi(error.what());
  ::MessageBoxW(BoxOwner(), ErrorBoxText(message).c_str(), Title().c_str(), MB_OK | MB_ICONERROR);
}

void TApplication::HandleException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    HandleException(e);
  } catch (...) {
    // A thrown value that is not a std::exception still gets a box, with the generic text.
    HandleException(Error(kUnknownErrorText));
  }
}

std::wstring TApplication::Title() const {
  return ApplicationTitle(OwnExecutablePath(), SystemLowerCase());
}

void TApplication::MainFormClosed() {
  terminated_ = true;
  ::PostQuitMessage(0);
}

// ---- Controls ---------------------------------------------------------------------

void TControl::CreateChild(HWND parent, const wchar_t* windowClass, DWORD style, int left, int top,
                           int width, int height, const std::wstring& text) {
  // WS_CLIPSIBLINGS keeps overlapping children from painting over each other, and WS_VISIBLE shows
  // the child along with its parent.
  handle_ = ::CreateWindowExW(0, windowClass, text.c_str(),
                              WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, left, top, width,
                              height, parent, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (!handle_) throw Error(WindowCreationErrorText(windowClass));
  ::SetPropW(handle_, kControlProperty, this);
  // When the parent is not one of the forms, the control is not registered, so owner-draw paints
  // never reach it and it gets no form font.
  if (TForm* form = TForm::FromHandle(parent)) {
    form->RegisterControl(this);
    ::SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(form->Font()), FALSE);
  }
}

bool TControl::HasOwnWindow() const {
  // A handle was made, the window still exists, and it still carries this control, so a handle
  // reused by another window is not taken for it.
  return handle_ && ::IsWindow(handle_) && ::GetPropW(handle_, kControlProperty) == this;
}

void TControl::SetCaption(const std::wstring& text) {
  if (!handle_) return;
  ::SetWindowTextW(handle_, text.c_str());
  ::InvalidateRect(handle_, nullptr, TRUE);
}

std::wstring TControl::Caption() const {
  if (!handle_) return {};
  // The buffer has room for the terminating null: a title of 5 units gets 6, and the string is
  // then cut to the 5 actually copied.
  std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(handle_)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(::GetWindowTextW(handle_, text.data(), static_cast<int>(text.size()))));
  return text;
}

void TLabel::Create(HWND parent, int left, int top, int width, int height, const std::wstring& text,
                    Style style) {
  style_ = style;
  // Owner-drawn, so that Paint controls wrapping and centring itself.
  CreateChild(parent, L"STATIC", SS_OWNERDRAW, left, top, width, height, text);
  if (TForm* form = TForm::FromHandle(parent)) {
    // This replaces the font CreateChild sent; Paint selects it as well, because owner drawing
    // gets a DC without it.
    font_ = style.bold ? form->BoldFont() : form->Font();
    ::SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  }
}

void TLabel::Paint(HDC dc, const RECT& rect) const {
  ::FillRect(dc, &rect, ::GetSysColorBrush(COLOR_BTNFACE));
  const std::wstring text = Caption();
  // The previous font is kept so the DC is handed back as it was found.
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
    // Free space is split evenly: a box 40 high with text 14 high leaves 26, so the text starts 13
    // below the top. Text taller than the box gives a negative share and starts above the top.
    const int free = (rect.bottom - rect.top) - (measured.bottom - measured.top);
    box.top = rect.top + free / 2;
    box.bottom = box.top + (measured.bottom - measured.top);
  }
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format);
  if (previousFont) ::SelectObject(dc, previousFont);
}

void TImage::Create(HWND parent, int left, int top, int width, int height, int resourceId) {
  resourceId_ = resourceId;
  CreateChild(parent, L"STATIC", SS_OWNERDRAW, left, top, width, height, L"");
}

void TImage::Paint(HDC dc, const RECT& rect) const {
  ::FillRect(dc, &rect, ::GetSysColorBrush(COLOR_BTNFACE));
  // Decoded at the first paint, GDI+ started with it: a window that is only on its way out
  // (the program is ending, no update due) never needs it.
  if (!decodeTried_ && !Application.Terminated()) {
    // Marked before the attempt, so a failed start or decode is not repeated on every paint.
    decodeTried_ = true;
    if (Application.StartGdiplus()) image_ = LoadPngResource(resourceId_);
  }
  if (!image_) return;
  const auto createGraphics = FIND_SYSTEM_FUNCTION(kGdiplus, GdipCreateFromHDC);
  const auto draw = FIND_SYSTEM_FUNCTION(kGdiplus, GdipDrawImageRectI);
  const auto deleteGraphics = FIND_SYSTEM_FUNCTION(kGdiplus, GdipDeleteGraphics);
  Gdiplus::GpGraphics* graphics = nullptr;
  // All three functions must exist before drawing, so a graphics object that was made can always
  // be deleted.
  if (!createGraphics || !draw || !deleteGraphics || createGraphics(dc, &graphics) != Gdiplus::Ok)
    return;
  // At its own pixel size, whatever resolution the PNG claims.
  const SIZE size = BitmapSize(image_.get());
  // Drawn at the bitmap's own width and height from the item's top-left corner, not stretched to
  // the item's rectangle.
  draw(graphics, static_cast<Gdiplus::GpImage*>(image_.get()), static_cast<INT>(rect.left),
       static_cast<INT>(rect.top), static_cast<INT>(size.cx), static_cast<INT>(size.cy));
  deleteGraphics(graphics);
}

void TProgressBar::Create(HWND parent, int left, int top, int width, int height) {
  // The range starts as 0 to 100 until SetMax changes the upper end.
  CreateChild(parent, PROGRESS_CLASSW, 0, left, top, width, height, L"");
  ::SendMessageW(handle_, PBM_SETRANGE32, 0, 100);
  ::SendMessageW(handle_, PBM_SETPOS, 0, 0);
}

void TProgressBar::SetMax(int value) {
  // Once the form's window is gone, these calls do nothing and the getters answer 0.
  if (!HasOwnWindow()) return;
  ::SendMessageW(handle_, PBM_SETRANGE32, static_cast<WPARAM>(Min()), static_cast<LPARAM>(value));
}

void TProgressBar::SetPosition(int value) {
  if (!HasOwnWindow()) return;
  ::SendMessageW(handle_, PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

int TProgressBar::Max() const {
  return HasOwnWindow() ? static_cast<int>(::SendMessageW(handle_, PBM_GETRANGE, FALSE, 0)) : 0;
}

int TProgressBar::Min() const {
  return HasOwnWindow() ? static_cast<int>(::SendMessageW(handle_, PBM_GETRANGE, TRUE, 0)) : 0;
}

int TProgressBar::Position() const {
  return HasOwnWindow() ? static_cast<int>(::SendMessageW(handle_, PBM_GETPOS, 0, 0)) : 0;
}

// ---- TForm ------------------------------------------------------------------------

TForm::~TForm() {
  // The controls, members of the derived form, are gone already.
  controls_.clear();
  // Destroying the window sends WM_NCDESTROY, which clears the handles and the back pointer while
  // this object still exists.
  if (handle_) ::DestroyWindow(handle_);
}

TForm* TForm::FromHandle(HWND window) {
  if (!window) return nullptr;
  // Only windows of our own procedure carry a TForm pointer.
  if (reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(window, GWLP_WNDPROC)) != &TForm::WindowProc)
    return nullptr;
  return reinterpret_cast<TForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

void TForm::CreateWindowFrame(int clientWidth, int clientHeight, const wchar_t* windowClass) {
  RegisterFormClass(windowClass, &TForm::WindowProc);
  font_.reset(MakeTahoma(FW_NORMAL));
  boldFont_.reset(MakeTahoma(FW_BOLD));
  // The rectangle is grown by the frame and caption, so that the client area, not the whole
  // window, gets the requested size.
  RECT frame{0, 0, clientWidth, clientHeight};
  ::AdjustWindowRectEx(&frame, kFormStyle, FALSE, kFormExStyle);
  HWND window = ::CreateWindowExW(kFormExStyle, windowClass, L"", kFormStyle, 0, 0,
                                  frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                  nullptr, ::GetModuleHandleW(nullptr), this);
  if (!window) throw Error(WindowCreationErrorText(windowClass));
  ::SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(Font()), FALSE);
}

void TForm::RegisterControl(TControl* control) {
  // A control registering twice is still listed only once.
  if (std::find(controls_.begin(), controls_.end(), control) == controls_.end())
    controls_.push_back(control);
}

void TForm::SetCaption(const std::wstring& text) {
  if (handle_) ::SetWindowTextW(handle_, text.c_str());
}

bool TForm::Visible() const { return handle_ && ::IsWindowVisible(handle_); }

void TForm::Show() {
  if (!handle_) return;
  // FormShow runs on the first Show only; later calls just centre and show the window again.
  if (!shown_) {
    shown_ = true;
    try {
      FormShow();
    } catch (...) {
      Application.HandleException(std::current_exception());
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
  // The window is centred in the monitor's work area: a work area from 0 to 1920 and a window 400
  // wide give a left edge of 760.
  const int left = work.left + ((work.right - work.left) - width) / 2;
  const int top = work.top + ((work.bottom - work.top) - height) / 2;
  ::SetWindowPos(handle_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(handle_, SW_SHOW);
}

void TForm::CloseRequested() {
  // Hiding is the default unless FormClose changes the action.
  TCloseAction action = TCloseAction::caHide;
  FormClose(action);
  if (action == TCloseAction::caNone) return;
  if (action == TCloseAction::caMinimize) {
    ::ShowWindow(handle_, SW_MINIMIZE);
    return;
  }
  // For the main form, any action but caNone or caMinimize ends the program, including a plain
  // hide.
  const bool isMain = Application.MainForm() == this;
  if (action == TCloseAction::caFree)
    ::DestroyWindow(handle_);
  else
    ::ShowWindow(handle_, SW_HIDE);
  // Closing the main form ends the program.
  if (isMain) Application.MainFormClosed();
}

LRESULT CALLBACK TForm::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    // handle_ is set here because CreateWindowExW has not yet returned to CreateWindowFrame.
    auto* form = static_cast<TForm*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    form->handle_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages that arrive before WM_NCCREATE, or after WM_NCDESTROY has cleared the pointer, get
  // default handling.
  if (!form) return ::DefWindowProcW(hwnd, msg, wp, lp);
  // No exception may leave a window procedure: what the form does not handle goes to
  // the application's error box, and the message loop goes on.
  try {
    return form->Handle(msg, wp, lp);
  } catch (...) {
    Application.HandleException(std::current_exception());
    return 0;
  }
}

LRESULT TForm::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      for (TControl* control : controls_) {
        // Only controls registered with this form are matched; any other item falls through to
        // DefWindowProcW.
        if (control->handle_ == item->hwndItem) {
          control->Paint(item->hDC, item->rcItem);
          // TRUE tells the system the item has been drawn.
          return TRUE;
        }
      }
      break;
    }
    case WM_CLOSE: CloseRequested(); return 0;
    case WM_TIMER: FormTimer(static_cast<UINT_PTR>(wp)); return 0;
    case WM_NCDESTROY: {
      HWND window = handle_;
      // This is the window's last message: its handle and its children's become invalid, so the
      // controls and the form drop theirs and the pointer is cleared for any later message.
      for (TControl* control : controls_) control->handle_ = nullptr;
      handle_ = nullptr;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      // The saved handle is used, since handle_ is already null.
      return ::DefWindowProcW(window, msg, wp, lp);
    }
    default: break;
  }
  return ::DefWindowProcW(handle_, msg, wp, lp);
}

void TForm::StartTimer(UINT_PTR id, UINT intervalMs) {
  // Fails and throws when the form has no window.
  if (!::SetTimer(handle_, id, intervalMs, nullptr)) throw Error(TimerErrorText(::GetLastError()));
}

void TForm::StopTimer(UINT_PTR id) {
  if (handle_) ::KillTimer(handle_, id);
}

void MessageDlgError(const std::wstring& text) {
  ::MessageBoxW(nullptr, text.c_str(), kFailureBoxCaption,
                MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
}
