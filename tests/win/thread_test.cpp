// Tests of src/platform/thread.cpp.
// The thread class, under Wine: its synchronous call, its self-freeing objects and the
// count of running threads. The test's main thread plays the UI thread.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "ui_thread_fixture.h"
#include "base/errors.h"
#include "win_test_support.h"

namespace {

TEST_F(UiThreadTest, SynchronizeThrowsTheMethodsErrorAgainInTheWorker) {
  std::wstring message;
  int statusCode = 0;
  bool caughtOnWorker = false;
  bool methodRanOnUiThread = false;
  LambdaThread worker([&](LambdaThread& self) {
    try {
      self.Sync([&] {
        methodRanOnUiThread = OnUiThread();
        throw HttpProtocolError(L"HTTP/1.1 404 Not Found", 404);
      });
    } catch (const HttpProtocolError& error) {  // the type survives the trip
      message = error.message();
      statusCode = error.statusCode();
      caughtOnWorker = !OnUiThread();
    }
  });
  worker.Start();
  ASSERT_TRUE(PumpUntil([&] { return worker.finished.load(); }));
  EXPECT_TRUE(methodRanOnUiThread);
  EXPECT_TRUE(caughtOnWorker);
  EXPECT_EQ(message, L"HTTP/1.1 404 Not Found");
  EXPECT_EQ(statusCode, 404);
}

TEST_F(UiThreadTest, SynchronizeOnTheUiThreadRunsAtOnce) {
  LambdaThread never([](LambdaThread&) {});  // destroyed unstarted: must not hang either
  bool ran = false;
  never.Sync([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_THROW(never.Sync([] { throw Error(L"x"); }), Error);
}

// ---- free-on-terminate ----------------------------------------------------------------

struct Lifetime {
  std::atomic<bool> executeEnded{false};
  std::atomic<bool> destroyedAfterExecute{false};
  std::atomic<DWORD> executeThread{0};
  std::atomic<DWORD> destructorThread{0};
  UniqueNullHandle destroyed{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

class SelfFreeingThread : public TThread {
 public:
  SelfFreeingThread(Lifetime& lifetime, bool throws) : lifetime_(lifetime), throws_(throws) {}
  ~SelfFreeingThread() override {
    lifetime_.destroyedAfterExecute = lifetime_.executeEnded.load();
    lifetime_.destructorThread = ::GetCurrentThreadId();
    ::SetEvent(lifetime_.destroyed.get());
  }

 protected:
  void Execute() override {
    lifetime_.executeThread = ::GetCurrentThreadId();
    lifetime_.executeEnded = true;
    if (throws_) throw Error(L"Execute failed");
  }

 private:
  Lifetime& lifetime_;
  bool throws_;
};

TEST(FreeOnTerminate, TheObjectDeletesItselfOnItsThreadOnceExecuteHasEnded) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "Execute throws" : "Execute returns");
    Lifetime lifetime;
    auto* thread = new SelfFreeingThread(lifetime, throws);
    thread->FreeOnTerminate = true;
    EXPECT_EQ(::WaitForSingleObject(lifetime.destroyed.get(), 200), WAIT_TIMEOUT)
        << "ran before Start";
    thread->Start();
    ASSERT_EQ(::WaitForSingleObject(lifetime.destroyed.get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(lifetime.destroyedAfterExecute);
    EXPECT_EQ(lifetime.destructorThread.load(), lifetime.executeThread.load());
    EXPECT_NE(lifetime.destructorThread.load(), ::GetCurrentThreadId());
  }
}

// Runs until `runGate` opens; its destruction then waits for `destroyGate`.
class GatedThread : public TThread {
 public:
  GatedThread(HANDLE runGate, HANDLE destroyGate, std::atomic<bool>& destroying)
      : runGate_(runGate), destroyGate_(destroyGate), destroying_(destroying) {}
  ~GatedThread() override {
    destroying_ = true;
    ::WaitForSingleObject(destroyGate_, 10000);
  }

 protected:
  void Execute() override { ::WaitForSingleObject(runGate_, 10000); }

 private:
  HANDLE runGate_;
  HANDLE destroyGate_;
  std::atomic<bool>& destroying_;
};

TEST(RunningThreads, CountFromStartUntilTheSelfFreeingObjectIsGone) {
  // The program's end relies on this count to know that no worker can touch its statics.
  UniqueNullHandle runGate(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueNullHandle destroyGate(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> destroying{false};
  // Self-freeing threads of earlier tests may still be on their way out; the counts below
  // are relative, so let them go first.
  for (int i = 0; i < 500 && TThread::Running() != 0; ++i) ::Sleep(10);
  const int before = TThread::Running();
  auto* thread = new GatedThread(runGate.get(), destroyGate.get(), destroying);
  thread->FreeOnTerminate = true;
  EXPECT_EQ(TThread::Running(), before) << "counted before Start";
  thread->Start();
  EXPECT_EQ(TThread::Running(), before + 1);

  ::SetEvent(runGate.get());
  for (int i = 0; i < 1000 && !destroying; ++i) ::Sleep(10);
  ASSERT_TRUE(destroying);
  ::Sleep(50);
  EXPECT_EQ(TThread::Running(), before + 1) << "no longer counted while destroying itself";

  ::SetEvent(destroyGate.get());
  for (int i = 0; i < 1000 && TThread::Running() != before; ++i) ::Sleep(10);
  EXPECT_EQ(TThread::Running(), before) << "still counted after it ended";
}

// The program ends as the updater does after its message loop, in a child process
// (tests/tools/startup_probe.exe); a static destructor there writes the witness file.
TEST(ProgramEnd, NoStaticIsDestroyedWhileAWorkerRuns) {
  TempFolder folder;
  const std::wstring witness = folder / L"statics-destroyed";
  struct Case {
    const wchar_t* worker;
    bool staticsDestroyed;
  };
  const Case cases[] = {
      {L"", true},  // no worker: the program ends normally, and the fixture can tell
      {L"--worker ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.worker)));
    ::DeleteFileW(witness.c_str());
    EXPECT_EQ(RunProbe(ProbePath(), std::wstring(L"end ") + c.worker + L"\"" + witness + L"\"",
                       folder.Path()),
              0u);
    EXPECT_EQ(::GetFileAttributesW(witness.c_str()) != INVALID_FILE_ATTRIBUTES, c.staticsDestroyed);
  }
}

}  // namespace
