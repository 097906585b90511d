// Tests of src/update/win/update_service.cpp.
// The progress object as the download service sees it: a COM object with the counting
// and lifetime rules, callbacks that report success, and the scaling of byte counts.
#include "update/win/update_service.h"

#include <gtest/gtest.h>

#include <servprov.h>
#include <wininet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_http.h"
#include "platform/ui_dispatch.h"
#include "update/win/update_view.h"
#include "update_service_access.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;
using Access = TUpdateServiceTestAccess;

// An IBinding that only counts, to see whether the progress object keeps a reference.
class CountingBinding final : public IBinding {
 public:
  LONG count = 1;  // the test's own reference; the object lives on the stack

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBinding)) {
      *ppv = static_cast<IBinding*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--count); }
  HRESULT STDMETHODCALLTYPE Abort() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Suspend() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Resume() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetPriority(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBindResult(CLSID*, DWORD*, LPOLESTR*, DWORD*) override {
    return E_NOTIMPL;
  }
};

TEST(UpdateServiceTest, CountsItsViewsAndIsDestroyedByTheLastRelease) {
  const LONG before = Access::Instances();
  TUpdateService* service = new TUpdateService;
  EXPECT_EQ(Access::RefCount(*service), 0);
  EXPECT_EQ(Access::Instances(), before + 1);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(service->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(service));
  EXPECT_EQ(Access::RefCount(*service), 1);

  IBindStatusCallback* callback = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IBindStatusCallback, reinterpret_cast<void**>(&callback)),
            S_OK);
  EXPECT_EQ(callback, static_cast<IBindStatusCallback*>(service));
  EXPECT_EQ(Access::RefCount(*service), 2);

  // Everything else the download service may ask for stays with its defaults.
  const IID* refused[] = {&IID_IHttpNegotiate,       &IID_IAuthenticate, &IID_IWindowForBindingUI,
                          &IID_IServiceProvider,     &IID_IBinding,      &IID_IDispatch,
                          &IID_IBindStatusCallbackEx};
  for (const IID* iid : refused) {
    int decoy = 0;
    void* view = &decoy;  // anything but null, to see it cleared
    EXPECT_EQ(service->QueryInterface(*iid, &view), E_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
  }
  EXPECT_EQ(service->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(Access::RefCount(*service), 2) << "refusals count nothing";

  EXPECT_EQ(callback->AddRef(), 3u);
  EXPECT_EQ(callback->Release(), 2u);
  EXPECT_EQ(unknown->Release(), 1u);
  EXPECT_EQ(Access::Instances(), before + 1) << "alive while a reference is held";
  EXPECT_EQ(callback->Release(), 0u);
  EXPECT_EQ(Access::Instances(), before) << "the release to 0 destroys it";
}

TEST(UpdateServiceTest, CallbacksReportSuccessAndKeepNoReference) {
  const LONG before = Access::Instances();
  TUpdateService* service = new TUpdateService;
  service->AddRef();
  CountingBinding binding;

  EXPECT_EQ(service->OnStartBinding(0, &binding), S_OK);
  LONG priority = 12345;
  EXPECT_EQ(service->GetPriority(&priority), S_OK);
  EXPECT_EQ(priority, 12345) << "writes no priority";
  EXPECT_EQ(service->OnLowResource(0), S_OK);
  // No bar set: nothing to move, still success, for every status code.
  for (ULONG status :
       {BINDSTATUS_FINDINGRESOURCE, BINDSTATUS_CONNECTING, BINDSTATUS_BEGINDOWNLOADDATA,
        BINDSTATUS_DOWNLOADINGDATA, BINDSTATUS_ENDDOWNLOADDATA}) {
    EXPECT_EQ(service->OnProgress(40, 100, status, L"text"), S_OK);
  }
  EXPECT_EQ(service->OnProgress(0, 0, BINDSTATUS_CONNECTING, nullptr), S_OK);

  DWORD flags = 0x1234;
  BINDINFO info{};
  info.cbSize = sizeof info;
  info.dwBindVerb = BINDVERB_GET;
  BINDINFO untouched = info;
  EXPECT_EQ(service->GetBindInfo(&flags, &info), S_OK);
  // Nothing is asked through the bind flags any more: the caller's stay as they were.
  EXPECT_EQ(flags, 0x1234u);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);

  EXPECT_EQ(service->OnDataAvailable(BSCF_LASTDATANOTIFICATION, 10, nullptr, nullptr), S_OK);
  EXPECT_EQ(service->OnObjectAvailable(IID_IUnknown, &binding), S_OK);
  EXPECT_EQ(service->OnStopBinding(E_FAIL, L"failed"), S_OK);

  EXPECT_EQ(binding.count, 1) << "OnStartBinding/OnObjectAvailable kept a reference";
  EXPECT_EQ(Access::RefCount(*service), 1);
  service->Release();
  EXPECT_EQ(Access::Instances(), before);
}

TEST(UpdateServiceTest, StopsTheTransferOnceACountPassesTheAnnouncedSize) {
  struct Case {
    ULONG progress, progressMax;
    uint64_t limit;
    bool stops;
  };
  const Case cases[] = {
      {0, 0, 100, false},  // status reports without counts
      {40, 100, 100, false},
      {100, 100, 100, false},  // exactly the announced size
      {101, 100, 100, true},   // more arrived than announced
      {50, 101, 100, true},    // the server announces more
      {0, 0xFFFFFFFF, 100, true},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false},  // the largest size a statement may name
      {1, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.progress << " of " << c.progressMax << ", limit " << c.limit);
    TUpdateService* service = new TUpdateService;
    service->AddRef();
    auto limit = std::make_shared<TransferLimit>(c.limit);
    service->Limit(limit);
    EXPECT_EQ(service->OnProgress(c.progress, c.progressMax, BINDSTATUS_DOWNLOADINGDATA, L""),
              c.stops ? E_ABORT : S_OK);
    EXPECT_EQ(limit->exceeded.load(), c.stops);
    // The other callbacks still report success, stopped or not.
    EXPECT_EQ(service->OnStopBinding(E_ABORT, nullptr), S_OK);
    service->Release();
  }
}

// What reaches the window: every call, on which thread, and whether it came after the
// view was gone.
class RecordingView final : public UpdateView {
 public:
  struct Shown {
    int position, maximum;
    bool operator==(const Shown& other) const {
      return position == other.position && maximum == other.maximum;
    }
  };
  void ShowProgress(int position, int maximum) override {
    if (gone) ++callsAfterGone;
    if (::GetCurrentThreadId() != uiThread) ++offUiThread;
    shown.push_back({position, maximum});
  }
  void ShowStatus(const std::wstring&) override {}

  const DWORD uiThread = ::GetCurrentThreadId();
  std::vector<Shown> shown;
  bool gone = false;  // where the window's destruction would be
  int callsAfterGone = 0;
  int offUiThread = 0;
};

// This thread plays the UI thread; the view records what the progress object hands it.
class UpdateServiceProgressTest : public ::testing::Test {
 protected:
  using Shown = RecordingView::Shown;
  void SetUp() override {
    InitializeUiDispatch();
    service = new TUpdateService;
    service->AddRef();
    service->Progress(&view);
  }
  void TearDown() override {
    service->Release();
    ShutdownUiDispatch();
    PumpFor(100ms);
  }

  // Calls OnProgress from another thread, as the download service does, and checks that
  // the calls return without the UI thread's help and reach the view only once it runs.
  void ReportFromWorker(const std::vector<std::pair<ULONG, ULONG>>& calls) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      for (const auto& call : calls) {
        service->OnProgress(call.first, call.second, BINDSTATUS_DOWNLOADINGDATA, L"");
      }
      done = true;
    });
    for (int i = 0; i < 250 && !done; ++i) ::Sleep(20);
    EXPECT_TRUE(done) << "OnProgress waited for the UI thread";
    EXPECT_TRUE(view.shown.empty()) << "the view was called off the UI thread";
    PumpFor(100ms);
    worker.join();
    EXPECT_EQ(view.offUiThread, 0);
  }

  RecordingView view;
  TUpdateService* service = nullptr;
};

TEST_F(UpdateServiceProgressTest, EveryCallReachesTheViewInOrder) {
  ReportFromWorker({{0, 0}, {40, 100}, {100, 100}, {0x7FFFFFFF, 0xFFFFFFFE}});
  // Counts beyond the signed range keep their fraction.
  EXPECT_EQ(view.shown,
            (std::vector<Shown>{{0, 0}, {40, 100}, {100, 100}, {0x3FFFFFFF, 0x7FFFFFFF}}));
}

TEST_F(UpdateServiceProgressTest, ProgressIsShownBeforeLaterWorkRuns) {
  // Finalizar is handed over after the last callback; it must find every value shown.
  size_t seen = 0;
  std::thread worker([&] {
    for (ULONG got = 0; got <= 1000; got += 10) {
      service->OnProgress(got, 1000, BINDSTATUS_DOWNLOADINGDATA, L"");
    }
    QueueOnUiThread([&] { seen = view.shown.size(); });
  });
  worker.join();
  PumpFor(100ms);
  EXPECT_EQ(seen, 101u);
  ASSERT_FALSE(view.shown.empty());
  EXPECT_EQ(view.shown.back(), (Shown{1000, 1000}));
}

TEST_F(UpdateServiceProgressTest, TheStoppingCallIsStillShown) {
  auto limit = std::make_shared<TransferLimit>(100);
  service->Limit(limit);
  ReportFromWorker({{40, 100}, {150, 200}});
  EXPECT_TRUE(limit->exceeded);
  EXPECT_EQ(view.shown, (std::vector<Shown>{{40, 100}, {150, 200}}));
}

TEST_F(UpdateServiceProgressTest, NoReportReachesTheViewOnceTheLoopHasEnded) {
  // As at the program's end: the loop ends with a report still waiting and the transfer
  // still running, then the window goes with the program's statics.
  std::thread([&] { service->OnProgress(10, 100, BINDSTATUS_DOWNLOADINGDATA, L""); }).join();
  ShutdownUiDispatch();
  view.gone = true;
  std::thread([&] { service->OnProgress(20, 100, BINDSTATUS_DOWNLOADINGDATA, L""); }).join();
  PumpFor(100ms);
  EXPECT_EQ(view.callsAfterGone, 0);
  EXPECT_TRUE(view.shown.empty());
}

}  // namespace
