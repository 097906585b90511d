#pragma once
// What the thread and UI dispatch tests share: a worker whose body is a lambda, and the
// fixture whose thread plays the UI thread. Outside an unnamed namespace, since the
// fixture's tests are in more than one file and GoogleTest wants one fixture type for them.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "platform/thread.h"
#include "platform/ui_dispatch.h"
#include "win_test_support.h"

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
    PumpFor(std::chrono::milliseconds(20));
  }
  bool OnUiThread() const { return ::GetCurrentThreadId() == uiThread_; }
  DWORD uiThread_ = 0;
};
