// Tests of src/platform/controls.cpp.
// The controls, under Wine: a bar's values go to its own window only.
#include "platform/controls.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <exception>

namespace {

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
