// The thread class and the ordered path to the UI thread, under Wine. The test's main
// thread plays the UI thread and pumps its messages in bounded loops.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "base/errors.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A worker whose body is a lambda; Synchronize is opened up for the body.
class LambdaThread : public TThread {
 public:
  explicit LambdaThread(std::function<void(LambdaThread&)> body) : body_(std::move(body)) {}
  void Sync(const std::function<void()>& method) { Synchronize(method); }
  std::atomic<bool> finished{false};

 protected:
  void Execute() override {
    body_(*this);
    finished = true;
  }

 private:
  std::function<void(LambdaThread&)> body_;
};

class UiThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeUiDispatch();
    uiThread_ = ::GetCurrentThreadId();
  }
  void TearDown() override {
    ShutdownUiDispatch();
    PumpFor(20ms);
  }
  bool OnUiThread() const { return ::GetCurrentThreadId() == uiThread_; }
  DWORD uiThread_ = 0;
};

TEST_F(UiThreadTest, QueuedAndSynchronizedWorkRunsOnTheUiThreadInTheOrderHandedOver) {
  std::vector<int> log;  // touched on the UI thread only
  std::vector<size_t> logSizeSeenBySynchronizedCall;
  bool allOnUiThread = true;
  auto record = [&](int value) {
    allOnUiThread = allOnUiThread && OnUiThread();
    log.push_back(value);
  };
  LambdaThread worker([&](LambdaThread& self) {
    int next = 0;
    for (int i = 0; i < 1000; ++i) QueueOnUiThread([&record, v = next++] { record(v); });
    self.Sync([&, v = next++] {
      logSizeSeenBySynchronizedCall.push_back(log.size());
      record(v);
    });
    for (int i = 0; i < 10; ++i) QueueOnUiThread([&record, v = next++] { record(v); });
    self.Sync([&, v = next++] {
      logSizeSeenBySynchronizedCall.push_back(log.size());
      record(v);
    });
    QueueOnUiThread([&record, v = next++] { record(v); });
  });
  worker.Start();
  ASSERT_TRUE(PumpUntil([&] { return worker.finished && log.size() == 1013; }));

  for (size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i], static_cast<int>(i)) << "at " << i;
  // Each synchronous call ran after everything queued before it, and returned only then.
  EXPECT_EQ(logSizeSeenBySynchronizedCall, (std::vector<size_t>{1000, 1011}));
  EXPECT_TRUE(allOnUiThread);
}

TEST_F(UiThreadTest, ItemRunningANestedMessageLoopKeepsLaterItemsWaitingInOrder) {
  // As a modal box inside a synchronous call would: the wake-ups of later items arrive
  // in the nested loop, which must neither run them early nor lose them.
  std::vector<std::string> log;
  std::atomic<bool> laterItemsHandedOver{false};
  LambdaThread worker([&](LambdaThread& self) {
    QueueOnUiThread([&] {
      log.push_back("A begins");
      PumpUntil([&] { return laterItemsHandedOver.load(); });
      PumpFor(100ms);  // the wake-ups of B and C are dispatched in here
      log.push_back("A ends");
    });
    QueueOnUiThread([&] { log.push_back("B"); });
    QueueOnUiThread([&] { log.push_back("C"); });
    laterItemsHandedOver = true;
    self.Sync([&] { log.push_back("D"); });
  });
  worker.Start();
  ASSERT_TRUE(PumpUntil([&] { return worker.finished.load(); }));
  EXPECT_EQ(log, (std::vector<std::string>{"A begins", "A ends", "B", "C", "D"}));
}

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

// What queued work throws goes to the handler the dispatcher was given, on the UI thread,
// and the items after it still run; a handler that throws in turn is contained as well.
TEST(UiDispatchErrors, QueuedWorkThatThrowsReachesTheHandlerAndLaterWorkStillRuns) {
  std::vector<std::wstring> handled;
  std::vector<int> ran;
  bool handledOnUiThread = true;
  const DWORD uiThread = ::GetCurrentThreadId();
  InitializeUiDispatch([&](std::exception_ptr error) {
    handledOnUiThread = handledOnUiThread && ::GetCurrentThreadId() == uiThread;
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      handled.push_back(e.message());
    } catch (...) {
      handled.push_back(L"?");
    }
    if (handled.size() == 2) throw Error(L"the handler itself fails");
  });
  LambdaThread worker([&](LambdaThread&) {
    QueueOnUiThread([&] { ran.push_back(1); });
    QueueOnUiThread([] { throw Error(L"first"); });
    QueueOnUiThread([&] { ran.push_back(2); });
    QueueOnUiThread([] { throw Error(L"second"); });
    QueueOnUiThread([&] { ran.push_back(3); });
  });
  worker.Start();
  const bool done = PumpUntil([&] { return worker.finished && ran.size() == 3; });
  ShutdownUiDispatch();
  PumpFor(20ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(handled, (std::vector<std::wstring>{L"first", L"second"}));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(handledOnUiThread);
}

TEST_F(UiThreadTest, WorkHandedOverAfterTheUiHasGoneIsDropped) {
  std::atomic<int> ranOnUi{0};
  // Waiting when the UI goes away: dropped.
  QueueOnUiThread([&] { ++ranOnUi; });
  std::atomic<bool> aboutToSynchronize{false};
  LambdaThread blocked([&](LambdaThread& self) {
    aboutToSynchronize = true;
    self.Sync([&] { ++ranOnUi; });  // the UI never pumps before it goes
  });
  blocked.Start();
  while (!aboutToSynchronize) ::Sleep(1);
  ::Sleep(50);
  ShutdownUiDispatch();
  // Handed over afterwards: dropped as well, and a synchronous call does not wait forever.
  LambdaThread late([&](LambdaThread& self) {
    QueueOnUiThread([&] { ++ranOnUi; });
    self.Sync([&] { ++ranOnUi; });
  });
  late.Start();
  ASSERT_TRUE(PumpUntil([&] { return blocked.finished && late.finished; }, 5s));
  PumpFor(50ms);
  EXPECT_EQ(ranOnUi.load(), 0);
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

}  // namespace
