#include "platform/thread.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/ui_dispatch.h"
#include "base/errors.h"
#include "base/texts.h"

namespace {

// Signals the waiting worker when the item that holds it is destroyed: after it ran, or
// when it was dropped because the UI went away.
struct SyncCall {
  UniqueNullHandle done;
  std::exception_ptr error;
};
struct WakeWaiter {
  std::shared_ptr<SyncCall> call;
  explicit WakeWaiter(std::shared_ptr<SyncCall> c) : call(std::move(c)) {}
  ~WakeWaiter() { ::SetEvent(call->done.get()); }
  WakeWaiter(const WakeWaiter&) = delete;
  WakeWaiter& operator=(const WakeWaiter&) = delete;
};

}  // namespace

void EndProcessWhileAThreadRuns() {
  constexpr int kGraceMs = 200;
  for (int waited = 0; TThread::Running() > 0 && waited < kGraceMs; waited += 10) ::Sleep(10);
  if (TThread::Running() == 0) return;
  // TerminateProcess, not ExitProcess: ExitProcess first kills the other threads wherever
  // they stand (inside the heap's lock, the loader's, a system DLL's own) and then runs every
  // DLL's detach code on this thread, which can hang or crash on what they left half
  // done. TerminateProcess ends every thread at once and runs no code of ours or of any
  // DLL. Nothing is lost by that: there is no buffered output, and the kernel closes every
  // handle, the folder's claim included (its file goes with it).
  ::TerminateProcess(::GetCurrentProcess(), 0);
}

TThread::TThread() {
  handle_.reset(
      ::CreateThread(nullptr, 0, &TThread::ThreadEntry, this, CREATE_SUSPENDED, &threadId_));
  if (!handle_) throw Error(ThreadCreationErrorText(::GetLastError()));
}

TThread::~TThread() {
  if (::GetCurrentThreadId() == threadId_) return;  // free-on-terminate, on its own thread
  if (!started_) {
    // Never started: let the thread run to its end without Execute, so it never
    // touches this object again.
    abandoned_ = true;
    ::ResumeThread(handle_.get());
  }
  ::WaitForSingleObject(handle_.get(), INFINITE);
}

void TThread::Start() {
  if (started_) return;
  started_ = true;
  // Counted before it can run, so the count never misses a running thread.
  ++running_;
  if (::ResumeThread(handle_.get()) == static_cast<DWORD>(-1)) --running_;
}

DWORD WINAPI TThread::ThreadEntry(LPVOID self) {
  auto* thread = static_cast<TThread*>(self);
  if (thread->abandoned_) return 0;
  try {
    thread->Execute();
  } catch (...) {
    // An exception that leaves Execute ends the thread without a report.
  }
  if (thread->FreeOnTerminate) delete thread;
  // Last: after this the thread touches nothing of the program's.
  --running_;
  return 0;
}

void TThread::Synchronize(const std::function<void()>& method) {
  if (IsUiThread()) {
    method();
    return;
  }
  auto call = std::make_shared<SyncCall>();
  call->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!call->done) throw Error(kSynchronizeEventErrorText);
  auto waiter = std::make_shared<WakeWaiter>(call);
  QueueOnUiThread([waiter = std::move(waiter), &method] {
    try {
      method();
    } catch (...) {
      waiter->call->error = std::current_exception();
    }
  });
  ::WaitForSingleObject(call->done.get(), INFINITE);
  if (call->error) std::rethrow_exception(call->error);
}
