#pragma once
// A thread class with a synchronous call onto the UI thread.
//
// Work handed to the UI thread, by Synchronize (waiting) or Queue (not waiting), travels
// one ordered path: it runs on the UI thread in the order it was handed over. A
// SendMessage from another thread would overtake messages already posted; this does not.
#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>

#include "platform/win_handles.h"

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

// For the program's end: when a started TThread is still running after a short grace
// (one that has just returned from its last synchronous call ends within it), ends the
// process at once with exit status 0, so that no static is destroyed under it. Returns
// when none runs, and the program may then end normally.
void EndProcessWhileAThreadRuns();

class TThread {
 public:
  // Always created suspended here; Start() lets it run.
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // With free-on-terminate the object deletes itself on its own thread once Execute
  // has returned (or thrown).
  bool FreeOnTerminate = false;
  void Start();

  // Threads started and not yet ended: counted from Start until their entry routine has
  // returned, a free-on-terminate object's own destruction included. The program's end
  // reads it to know whether a worker may still be using the program's statics.
  static int Running() { return running_.load(); }

 protected:
  virtual void Execute() = 0;
  // Runs `method` on the UI thread while this thread waits; an exception it throws is
  // thrown again here. Called on the UI thread itself it runs `method` at once. When the
  // UI has gone away it returns without running it.
  void Synchronize(const std::function<void()>& method);

 private:
  static DWORD WINAPI ThreadEntry(LPVOID self);
  UniqueNullHandle handle_;
  DWORD threadId_ = 0;
  bool started_ = false;
  bool abandoned_ = false;  // destroyed before Start: the thread ends without Execute
  // Trivially destructible, so a worker may still count itself out while statics go.
  inline static std::atomic<int> running_{0};
};
