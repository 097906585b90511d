// Tests of src/ui/frm_atualizacao.cpp.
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

#include "platform/ui_dispatch.h"
#include "update/win/install_host.h"
#include "update/win/update_service.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

// The window's owner in place of the application: counts what the window's handlers and
// the queued work let escape, and the window's closes.
class CountingOwner : public TFormOwner {
 public:
  void HandleException(std::exception_ptr) override { ++errors; }
  void FormClosed(TForm&) override { ++closes; }
  int errors = 0;
  int closes = 0;
};

// The window, created hidden on this thread, which plays the UI thread; a progress object
// reports to it as IniciarDownload wires it.
class UpdateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    InitializeUiDispatch([this](std::exception_ptr error) { owner.HandleException(error); });
    try {
      form = std::make_unique<TfrmAtualizacao>(owner);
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

  CountingOwner owner;  // outlives the window
  std::unique_ptr<TfrmAtualizacao> form;
  TUpdateService* service = nullptr;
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
  EXPECT_EQ(owner.errors, 0);
}

TEST_F(UpdateWindowTest, AClosedWindowTakesNoReport) {
  ReportFromWorker(50, 200);                       // still on its way when the window closes
  ::SendMessageW(form->Handle(), WM_CLOSE, 0, 0);  // its close action frees the window
  ASSERT_FALSE(form->progresso.HasOwnWindow());
  ReportFromWorker(70, 300);  // reported after it went
  PumpFor(100ms);
  WinInstallHost(form.get()).SetStatus(L"Atualizando a aplicação");
  EXPECT_FALSE(form->lblStatus.HasOwnWindow());
  EXPECT_EQ(owner.closes, 1);
  EXPECT_EQ(owner.errors, 0);
}

}  // namespace
