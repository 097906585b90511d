#include "platform/ui_dispatch.h"

#include <deque>
#include <mutex>
#include <utility>

#include "base/errors.h"
#include "base/texts.h"

namespace {

constexpr UINT kWakeMessage = WM_APP + 1;
constexpr const wchar_t* kDispatchClass = L"VeskUiDispatch";
// Items run per wake-up before the handler yields to other messages (paint, input).
constexpr int kItemsPerWake = 64;

// Lives as long as the process: workers may still hand over work while the program's
// statics are being destroyed, so this is never freed.
struct Dispatch {
  std::mutex lock;
  std::deque<std::function<void()>> items;
  HWND window = nullptr;    // the hidden window; nullptr when the UI is gone
  bool wakePosted = false;  // a wake-up message is on its way
  DWORD uiThread = 0;
  bool running = false;    // UI thread only: an item is running (maybe in a modal loop)
  UiErrorHandler onError;  // UI thread only
};

Dispatch& State() {
  static Dispatch* state = new Dispatch;
  return *state;
}

void RunItems() {
  Dispatch& d = State();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.wakePosted = false;  // from here on a new item posts a fresh wake-up
  }
  // Called again from a modal loop inside a running item: leave the queue to the outer
  // call, which goes on with the next item once this one returns. That keeps the order.
  if (d.running) return;
  d.running = true;
  bool more = false;
  for (int n = 0; n < kItemsPerWake; ++n) {
    std::function<void()> item;
    {
      std::lock_guard<std::mutex> guard(d.lock);
      if (d.items.empty()) break;
      item = std::move(d.items.front());
      d.items.pop_front();
    }
    try {
      item();
    } catch (...) {
      try {
        if (d.onError) d.onError(std::current_exception());
      } catch (...) {
        // A handler that fails itself must not take the window procedure down with it.
      }
    }
  }
  d.running = false;
  HWND post = nullptr;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    more = !d.items.empty();
    if (more && !d.wakePosted && d.window) {
      d.wakePosted = true;
      post = d.window;
    }
  }
  if (post) ::PostMessageW(post, kWakeMessage, 0, 0);
}

void DropAll() {
  Dispatch& d = State();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.window = nullptr;
    d.wakePosted = false;
    dropped.swap(d.items);
  }
  // Destroyed outside the lock: a dropped Synchronize item wakes its waiter as it goes.
  dropped.clear();
}

LRESULT CALLBACK DispatchWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kWakeMessage) {
    RunItems();
    return 0;
  }
  if (msg == WM_DESTROY) {
    DropAll();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

void InitializeUiDispatch(UiErrorHandler onError) {
  Dispatch& d = State();
  d.onError = std::move(onError);
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DispatchWindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kDispatchClass;
  ::RegisterClassExW(&wc);  // fails harmlessly when already registered
  HWND window = ::CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, nullptr);
  if (!window) throw Error(kDispatchWindowErrorText);
  bool post = false;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.window = window;
    d.uiThread = ::GetCurrentThreadId();
    if (!d.items.empty() && !d.wakePosted) post = d.wakePosted = true;
  }
  if (post) ::PostMessageW(window, kWakeMessage, 0, 0);
}

void ShutdownUiDispatch() {
  Dispatch& d = State();
  HWND window;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    window = d.window;
  }
  if (window) ::DestroyWindow(window);  // WM_DESTROY drops what is waiting
}

bool IsUiThread() {
  Dispatch& d = State();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.uiThread != 0 && d.uiThread == ::GetCurrentThreadId();
}

void QueueOnUiThread(std::function<void()> work) {
  Dispatch& d = State();
  HWND post = nullptr;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.window) {
      d.items.push_back(std::move(work));
      if (!d.wakePosted) {
        d.wakePosted = true;
        post = d.window;
      }
    }
  }
  // `work` is left holding the item only when it was dropped; it dies here, unlocked.
  work = nullptr;
  if (post && !::PostMessageW(post, kWakeMessage, 0, 0)) {
    // The window went away between the unlock and the post; its WM_DESTROY dropped the
    // queue. Nothing else to do.
  }
}
