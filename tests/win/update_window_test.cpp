// The update window as the view the worker's layer reports to: the progress values on its
// bar and the installation's status on its status line, and nothing for a window that is
// gone.
#include "ui/frm_atualizacao.h"

#include <gtest/gtest.h>

#include <commctrl.h>
#include <urlmon.h>

#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "platform/thread.h"
#include "update/win/install_host.h"
#include "update/win/update_service.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

// The window, created hidden on this thread, which plays the UI thread; a progress object
// reports to it as IniciarDownload wires it.
class UpdateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    InitializeUiDispatch([this](std::exception_ptr) { ++errors; });
    try {
      form = std::make_unique<TfrmAtualizacao>();
    } catch (const std::exception&) {
      GTEST_SKIP() << "no window without a display (set DISPLAY under Wine)";
    }
    service = new TUpdateService;
    service->AddRef();
    service->Progress(form.get());
  }
  void TearDown() override {
    if (service) service->Release();
    ShutdownUiDispatch();
    PumpFor(100ms);
    form.reset();
  }

  void ReportFromWorker(ULONG progress, ULONG progressMax) {
    std::thread([&] {
      service->OnProgress(progress, progressMax, BINDSTATUS_DOWNLOADINGDATA, L"");
    }).join();
  }

  std::unique_ptr<TfrmAtualizacao> form;
  TUpdateService* service = nullptr;
  int errors = 0;  // what queued work threw on the UI thread
};

TEST_F(UpdateWindowTest, ReportsReachTheBarAndTheStatusLineOnTheUiThread) {
  // Position before maximum would clamp 40 to the range 0..0 and leave it there.
  ReportFromWorker(0, 0);
  ReportFromWorker(40, 100);
  EXPECT_EQ(form->progresso.Position(), 0) << "the bar was touched off the UI thread";
  // Finalizar comes after the last report, and writes its status through the host.
  int seenPosition = -1;
  int seenMaximum = -1;
  std::thread([&] {
    QueueOnUiThread([&] {
      seenPosition = form->progresso.Position();
      seenMaximum = form->progresso.Max();
      WinInstallHost(form.get()).SetStatus(L"Atualizando a aplicação");
    });
  }).join();
  PumpFor(100ms);
  EXPECT_EQ(seenPosition, 40);
  EXPECT_EQ(seenMaximum, 100);
  EXPECT_EQ(form->progresso.Min(), 0);
  EXPECT_EQ(form->lblStatus.Caption(), L"Atualizando a aplicação");
  EXPECT_EQ(errors, 0);
}

TEST_F(UpdateWindowTest, AClosedWindowTakesNoReport) {
  ReportFromWorker(50, 200);                       // still on its way when the window closes
  ::SendMessageW(form->Handle(), WM_CLOSE, 0, 0);  // its close action frees the window
  ASSERT_FALSE(form->progresso.HasOwnWindow());
  ReportFromWorker(70, 300);  // reported after it went
  PumpFor(100ms);
  WinInstallHost(form.get()).SetStatus(L"Atualizando a aplicação");
  EXPECT_FALSE(form->lblStatus.HasOwnWindow());
  EXPECT_EQ(errors, 0);
}

// A bar whose recorded handle can be made to name another window: what a bar sees when
// its window is destroyed and the system gives the handle value to a new window.
class ReusedHandleBar : public TProgressBar {
 public:
  void HandleNowNames(HWND window) { handle_ = window; }
};

TEST(ProgressBarTest, ABarWhoseWindowIsGoneLeavesTheWindowWithItsHandleAlone) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
  // A message-only parent: no display needed.
  HWND parent = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 300, 40, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(parent, nullptr);
  ReusedHandleBar gone;
  TProgressBar newcomer;  // the window that now holds the dead bar's handle value
  try {
    gone.Create(parent, 0, 0, 200, 20);
    newcomer.Create(parent, 0, 20, 200, 20);
  } catch (const std::exception&) {
    ::DestroyWindow(parent);
    GTEST_SKIP() << "no progress bar without a display (set DISPLAY under Wine)";
  }
  ASSERT_TRUE(::DestroyWindow(gone.Handle()));
  gone.HandleNowNames(newcomer.Handle());
  gone.SetMax(300);
  gone.SetPosition(70);

  EXPECT_EQ(newcomer.Position(), 0) << "a value for the dead bar reached another window";
  EXPECT_EQ(newcomer.Max(), 100) << "a value for the dead bar reached another window";
  ::DestroyWindow(parent);
}

}  // namespace
