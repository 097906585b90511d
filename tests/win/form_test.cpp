// Tests of src/platform/form.cpp.
// A form reports to its owner: what its handlers let escape (at Show and through its window
// procedure, which returns as usual) and its close for good, once the window is hidden or
// destroyed.
#include "platform/form.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"

namespace {

// What the owner was told, in order; a close records the window's state at the time.
class RecordingOwner : public TFormOwner {
 public:
  void HandleException(std::exception_ptr error) override {
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      reports.push_back(L"error " + e.message());
    } catch (const std::exception&) {
      reports.push_back(L"other error");
    }
  }
  void FormClosed(TForm& form) override {
    const HWND window = form.Handle();
    reports.push_back(!window          ? L"closed, destroyed"
                      : form.Visible() ? L"closed, visible"
                                       : L"closed, hidden");
  }
  std::vector<std::wstring> reports;
};

class ProbeForm : public TForm {
 public:
  explicit ProbeForm(TFormOwner& owner) : TForm(owner) {
    CreateWindowFrame(100, 40, L"VeskFormTest");
  }
  TCloseAction closeAction = TCloseAction::caHide;
  bool showThrows = false;
  bool closeThrows = false;

 protected:
  void FormShow() override {
    if (showThrows) throw Error(L"show");
  }
  void FormClose(TCloseAction& action) override {
    if (closeThrows) throw std::runtime_error("close");
    action = closeAction;
  }
};

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      form = std::make_unique<ProbeForm>(owner);
    } catch (const std::exception&) {
      GTEST_SKIP() << "no window without a display (set DISPLAY under Wine)";
    }
  }
  RecordingOwner owner;  // outlives the form
  std::unique_ptr<ProbeForm> form;
};

TEST_F(FormTest, ErrorsFromItsHandlersGoToItsOwnerAndTheFormGoesOn) {
  form->showThrows = true;
  form->closeThrows = true;
  form->Show();
  EXPECT_TRUE(form->Visible()) << "the show stopped at the handler's error";
  EXPECT_EQ(::SendMessageW(form->Handle(), WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(owner.reports, (std::vector<std::wstring>{L"error show", L"other error"}));
  EXPECT_TRUE(form->Visible());
}

TEST_F(FormTest, ACloseForGoodReachesTheOwnerAfterTheWindowWentOrWasHidden) {
  // Shown only where it shows something: under Wine each visible window's hiding costs
  // seconds without a window manager (a minimized one too, so no row of its own).
  const struct {
    TCloseAction action;
    bool shown;
    std::vector<std::wstring> reports;
  } cases[] = {
      {TCloseAction::caNone, false, {}},
      {TCloseAction::caHide, true, {L"closed, hidden"}},
      {TCloseAction::caFree, false, {L"closed, destroyed"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(static_cast<int>(row.action));
    owner.reports.clear();
    form = std::make_unique<ProbeForm>(owner);
    if (row.shown) form->Show();
    form->closeAction = row.action;
    ::SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(owner.reports, row.reports);
  }
}

}  // namespace
