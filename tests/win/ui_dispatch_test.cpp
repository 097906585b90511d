// Tests of src/platform/ui_dispatch.cpp.
// The ordered path to the UI thread, under Wine. The test's main thread plays the UI
// thread and pumps its messages in bounded loops.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui_dispatch.h"
#include "ui_thread_fixture.h"
#include "base/errors.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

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

}  // namespace
