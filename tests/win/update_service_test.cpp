// The progress object as the download service sees it: a COM object with the counting
// and lifetime rules, callbacks that report success, and the scaling of byte counts.
#include "update/win/update_service.h"

#include <gtest/gtest.h>

#include <commctrl.h>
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
#include "platform/thread.h"
#include "win_test_support.h"

namespace {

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
  const LONG before = TUpdateService::Instances();
  TUpdateService* service = new TUpdateService;
  EXPECT_EQ(service->RefCount(), 0);
  EXPECT_EQ(TUpdateService::Instances(), before + 1);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(service->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(service));
  EXPECT_EQ(service->RefCount(), 1);

  IBindStatusCallback* callback = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IBindStatusCallback, reinterpret_cast<void**>(&callback)),
            S_OK);
  EXPECT_EQ(callback, static_cast<IBindStatusCallback*>(service));
  EXPECT_EQ(service->RefCount(), 2);

  // Everything else the download service may ask for stays with its defaults.
  const IID* refused[] = {&IID_IHttpNegotiate, &IID_IAuthenticate, &IID_IWindowForBindingUI,
                          &IID_IServiceProvider, &IID_IBinding, &IID_IDispatch,
                          &IID_IBindStatusCallbackEx};
  for (const IID* iid : refused) {
    int decoy = 0;
    void* view = &decoy;  // anything but null, to see it cleared
    EXPECT_EQ(service->QueryInterface(*iid, &view), E_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
  }
  EXPECT_EQ(service->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(service->RefCount(), 2) << "refusals count nothing";

  EXPECT_EQ(callback->AddRef(), 3u);
  EXPECT_EQ(callback->Release(), 2u);
  EXPECT_EQ(unknown->Release(), 1u);
  EXPECT_EQ(TUpdateService::Instances(), before + 1) << "alive while a reference is held";
  EXPECT_EQ(callback->Release(), 0u);
  EXPECT_EQ(TUpdateService::Instances(), before) << "the release to 0 destroys it";
}

TEST(UpdateServiceTest, CallbacksReportSuccessAndKeepNoReference) {
  const LONG before = TUpdateService::Instances();
  TUpdateService* service = new TUpdateService;
  service->AddRef();
  CountingBinding binding;

  EXPECT_EQ(service->OnStartBinding(0, &binding), S_OK);
  LONG priority = 12345;
  EXPECT_EQ(service->GetPriority(&priority), S_OK);
  EXPECT_EQ(priority, 12345) << "writes no priority";
  EXPECT_EQ(service->OnLowResource(0), S_OK);
  // No bar set: nothing to move, still success, for every status code.
  for (ULONG status : {BINDSTATUS_FINDINGRESOURCE, BINDSTATUS_CONNECTING,
                       BINDSTATUS_BEGINDOWNLOADDATA, BINDSTATUS_DOWNLOADINGDATA,
                       BINDSTATUS_ENDDOWNLOADDATA}) {
    EXPECT_EQ(service->OnProgress(40, 100, status, L"text"), S_OK);
  }
  EXPECT_EQ(service->OnProgress(0, 0, BINDSTATUS_CONNECTING, nullptr), S_OK);

  DWORD flags = 0x1234;
  BINDINFO info{};
  info.cbSize = sizeof info;
  info.dwBindVerb = BINDVERB_GET;
  BINDINFO untouched = info;
  EXPECT_EQ(service->GetBindInfo(&flags, &info), S_OK);
  // The server's own copy, never a cache's, and no cache copy; urlmon's own flags kept.
  EXPECT_EQ(flags, 0x1234u | BINDF_GETNEWESTVERSION | BINDF_NOWRITECACHE | BINDF_PRAGMA_NO_CACHE);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);

  EXPECT_EQ(service->OnDataAvailable(BSCF_LASTDATANOTIFICATION, 10, nullptr, nullptr), S_OK);
  EXPECT_EQ(service->OnObjectAvailable(IID_IUnknown, &binding), S_OK);
  EXPECT_EQ(service->OnStopBinding(E_FAIL, L"failed"), S_OK);

  EXPECT_EQ(binding.count, 1) << "OnStartBinding/OnObjectAvailable kept a reference";
  EXPECT_EQ(service->RefCount(), 1);
  service->Release();
  EXPECT_EQ(TUpdateService::Instances(), before);
}

TEST(UpdateServiceTest, StopsTheTransferOnceACountPassesTheAnnouncedSize) {
  struct Case {
    ULONG progress, progressMax;
    uint64_t limit;
    bool stops;
  };
  const Case cases[] = {
      {0, 0, 100, false},            // status reports without counts
      {40, 100, 100, false},
      {100, 100, 100, false},        // exactly the announced size
      {101, 100, 100, true},         // more arrived than announced
      {50, 101, 100, true},          // the server announces more
      {0, 0xFFFFFFFF, 100, true},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false},  // the largest size a statement may name
      {1, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.progress << " of " << c.progressMax << ", limit " << c.limit);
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

// A real progress bar on a hidden window of this thread, which plays the UI thread.
class UpdateServiceProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    InitializeUiDispatch();
    // A message-only parent: no display needed.
    parent = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 300, 40, HWND_MESSAGE, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(parent, nullptr);
    try {
      bar.Create(parent, 0, 0, 200, 20);
    } catch (const std::exception&) {
      GTEST_SKIP() << "no progress bar without a display (set DISPLAY under Wine)";
    }
    service = new TUpdateService;
    service->AddRef();
    service->Progress(&bar);
  }
  void TearDown() override {
    if (service) service->Release();
    ShutdownUiDispatch();
    Pump();
    if (parent) ::DestroyWindow(parent);
  }

  // Calls OnProgress from another thread, as the download service does, and checks that
  // the calls return without the UI thread's help and leave the bar alone until it runs.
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
    EXPECT_EQ(bar.Position(), before.position) << "the bar was touched off the UI thread";
    EXPECT_EQ(bar.Max(), before.maximum) << "the bar was touched off the UI thread";
    Pump();
    worker.join();
  }

  static void Pump() {
    for (int round = 0; round < 20; ++round) {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
      ::Sleep(5);
    }
  }

  struct {
    int position = 0;
    int maximum = 100;
  } before;  // the bar's values as created
  HWND parent = nullptr;
  TProgressBar bar;
  TUpdateService* service = nullptr;
};

TEST_F(UpdateServiceProgressTest, EachCallSetsTheMaximumThenThePosition) {
  // Position before maximum would clamp 40 to the range 0..0 and leave it there.
  ReportFromWorker({{0, 0}, {40, 100}});
  EXPECT_EQ(bar.Max(), 100);
  EXPECT_EQ(bar.Position(), 40);
  EXPECT_EQ(bar.Min(), 0);
}

TEST_F(UpdateServiceProgressTest, ThreeCallsEndAtTheirLastValues) {
  ReportFromWorker({{0, 0}, {40, 100}, {100, 100}});
  EXPECT_EQ(bar.Max(), 100);
  EXPECT_EQ(bar.Position(), 100);
  EXPECT_EQ(bar.Min(), 0);
}

TEST_F(UpdateServiceProgressTest, CountsBeyondTheSignedRangeShowTheRightFraction) {
  ReportFromWorker({{0x7FFFFFFF, 0xFFFFFFFE}});
  EXPECT_EQ(bar.Max(), 0x7FFFFFFF);
  EXPECT_EQ(bar.Position(), 0x3FFFFFFF);
}

TEST_F(UpdateServiceProgressTest, ProgressIsOnTheBarBeforeLaterWorkRuns) {
  // Finalizar is handed over after the last callback; it must find every value applied.
  int seen = -1;
  std::thread worker([&] {
    for (ULONG got = 0; got <= 1000; got += 10) {
      service->OnProgress(got, 1000, BINDSTATUS_DOWNLOADINGDATA, L"");
    }
    QueueOnUiThread([&] { seen = bar.Position(); });
  });
  worker.join();
  Pump();
  EXPECT_EQ(seen, 1000);
}

TEST_F(UpdateServiceProgressTest, TheStoppingCallStillReachesTheBar) {
  auto limit = std::make_shared<TransferLimit>(100);
  service->Limit(limit);
  ReportFromWorker({{40, 100}, {150, 200}});
  EXPECT_TRUE(limit->exceeded);
  EXPECT_EQ(bar.Max(), 200);
  EXPECT_EQ(bar.Position(), 150);
}

// A bar whose recorded handle can be made to name another window: what a bar sees when
// its window is destroyed and the system gives the handle value to a new window.
class ReusedHandleBar : public TProgressBar {
 public:
  void HandleNowNames(HWND window) { handle_ = window; }
};

TEST_F(UpdateServiceProgressTest, ABarWhoseWindowIsGoneIsLeftAlone) {
  ReusedHandleBar gone;
  gone.Create(parent, 0, 0, 200, 20);
  TProgressBar newcomer;  // the window that now holds the dead bar's handle value
  newcomer.Create(parent, 0, 20, 200, 20);
  TUpdateService* reporter = new TUpdateService;
  reporter->AddRef();
  reporter->Progress(&gone);

  reporter->OnProgress(50, 200, BINDSTATUS_DOWNLOADINGDATA, L"");  // still on its way
  ASSERT_TRUE(::DestroyWindow(gone.Handle()));
  gone.HandleNowNames(newcomer.Handle());
  Pump();
  reporter->OnProgress(70, 300, BINDSTATUS_DOWNLOADINGDATA, L"");  // reported after it went
  Pump();
  reporter->Release();

  EXPECT_EQ(newcomer.Position(), 0) << "a report for the dead bar reached another window";
  EXPECT_EQ(newcomer.Max(), 100) << "a report for the dead bar reached another window";
}

class UpdateServiceTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    comInitialized = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ASSERT_NE(server.Port(), 0);
    ASSERT_FALSE(folder.Path().empty());
  }
  void TearDown() override {
    if (comInitialized) ::CoUninitialize();
  }
  // As the worker does it: a fresh object, handed over without a counted reference.
  HRESULT Download(const std::wstring& url, const std::wstring& destination,
                   std::shared_ptr<TransferLimit> limit = nullptr) {
    ::DeleteUrlCacheEntryW(url.c_str());
    TUpdateService* service = new TUpdateService;
    service->Limit(std::move(limit));
    return ::URLDownloadToFileW(nullptr, url.c_str(), destination.c_str(), 0, service);
  }

  bool comInitialized = false;
  LoopbackHttp server;
  TempFolder folder;
};

TEST_F(UpdateServiceTransferTest, TheDownloadServiceHoldsAndFinallyDestroysIt) {
  std::string body(300 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  server.Set("/atualizacoes/corvexa_vesk.exe", 200, body);
  const LONG before = TUpdateService::Instances();

  const std::wstring destination = folder / L"CORVEXA_VESK_updated.exe";
  EXPECT_EQ(Download(server.Url("/atualizacoes/corvexa_vesk.exe"), destination), S_OK);
  EXPECT_TRUE(ReadWholeFile(destination) == body);
  EXPECT_EQ(TUpdateService::Instances(), before) << "not destroyed once the transfer let go";
}

TEST_F(UpdateServiceTransferTest, AFailedTransferAlsoLetsItGo) {
  const LONG before = TUpdateService::Instances();
  std::wstring refused;
  {
    LoopbackHttp closed;  // a port that nobody listens on once this is gone
    refused = closed.Url("/atualizacoes/corvexa_vesk.exe");
  }
  EXPECT_NE(Download(refused, folder / L"CORVEXA_VESK_updated.exe"), S_OK);
  EXPECT_EQ(TUpdateService::Instances(), before);
}

TEST_F(UpdateServiceTransferTest, MoreBytesThanAnnouncedStopTheTransfer) {
  std::string body(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 509);
  server.Set("/atualizacoes/corvexa_vesk.exe", 200, body);
  const std::wstring url = server.Url("/atualizacoes/corvexa_vesk.exe");
  const std::wstring destination = folder / L"CORVEXA_VESK_updated.exe";
  const LONG before = TUpdateService::Instances();

  auto tooSmall = std::make_shared<TransferLimit>(1000);
  const HRESULT stopped = Download(url, destination, tooSmall);
  // The flag is what the worker goes by: Wine 8's urlmon, on loopback, finishes the
  // transfer after an E_ABORT about two times in three and then reports S_OK.
  EXPECT_TRUE(tooSmall->exceeded);
  EXPECT_TRUE(stopped == E_ABORT || stopped == S_OK) << std::hex << stopped;
  EXPECT_EQ(TUpdateService::Instances(), before) << "a stopped transfer still lets it go";

  // Exactly the announced size is no reason to stop.
  auto exact = std::make_shared<TransferLimit>(body.size());
  EXPECT_EQ(Download(url, destination, exact), S_OK);
  EXPECT_FALSE(exact->exceeded);
  EXPECT_TRUE(ReadWholeFile(destination) == body);
}

}  // namespace
