#pragma once
// A thread class with a synchronous call onto the UI thread, which travels the ordered
// path of platform/ui_dispatch.h.
#include <windows.h>

#include <atomic>
#include <functional>

#include "platform/kernel_handles.h"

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
