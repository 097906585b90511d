#pragma once
// The ordered path on which other threads hand work to the UI thread.
//
// Work handed to the UI thread, by TThread::Synchronize (waiting) or QueueOnUiThread (not
// waiting), travels this one path: it runs on the UI thread in the order it was handed
// over. A SendMessage from another thread would overtake messages already posted; this
// does not.
#include <windows.h>

#include <exception>
#include <functional>

// What becomes of an exception that work handed over by QueueOnUiThread throws on the UI
// thread, where no caller is left to take it.
using UiErrorHandler = std::function<void(std::exception_ptr)>;

// Must be called on the UI thread before any worker hands it work (TApplication does).
// Creates the hidden window whose messages run the handed-over work. `onError` takes up
// what that work throws; without one such errors are dropped, and the next item runs.
void InitializeUiDispatch(UiErrorHandler onError = nullptr);
// Destroys that window on the UI thread: work still waiting is dropped, and so is work
// handed over later (a waiting Synchronize returns). InitializeUiDispatch may follow.
void ShutdownUiDispatch();
// True on the thread that called InitializeUiDispatch.
bool IsUiThread();

// Runs `work` on the UI thread later, in order with every other Queue/Synchronize call.
// Work handed over after the UI has gone away is dropped. Callable from any thread.
void QueueOnUiThread(std::function<void()> work);
