// Tests of src/platform/processes.cpp.
// Ending the running copies of the application, and starting it, with real processes:
// copies of tests/tools/fake_vesk.exe under the names the comparison has to tell apart.
// The copies are ended through the installation's host, as the installation ends them.
#include "platform/processes.h"
#include "platform/shell.h"
#include "update/clock.h"
#include "update/running_copies.h"
#include "update/win/install_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_info.h"
#include "base/paths.h"
#include "base/text.h"
#include "win_test_support.h"

namespace {

constexpr DWORD kStartTimeoutMs = 20000;

// Built beside this test program: <build>/tests/win/win_tests.exe, <build>/tests/tools/.
std::wstring FakeVeskPath() {
  return DirectoryOfPath(DiretorioAplicacao()) + L"\\tools\\fake_vesk.exe";
}

// A copy of fake_vesk running under a given image name, in a folder of its own (the file
// system ignores case, so names that differ only in case need separate folders). It lives
// until the test ends it (exit code 99 if it is still running at the end), never by itself
// while the test runs, however long starting all the copies takes.
class FakeVesk {
 public:
  FakeVesk(const std::wstring& folder, const std::wstring& name) : name_(name) {
    const std::wstring exe = folder + L"\\" + name;
    if (!::CopyFileW(FakeVeskPath().c_str(), exe.c_str(), FALSE)) {
      error_ = "cannot copy fake_vesk.exe: " + std::to_string(::GetLastError());
      return;
    }
    process_ = std::make_unique<ToolProcess>(exe, kUntilEnded, folder);
    error_ = process_->Error();
    // Running for certain once it has printed its line.
    if (error_.empty()) process_->WaitForOutput("\n", kStartTimeoutMs);
  }

  const std::wstring& Name() const { return name_; }
  const std::string& Error() const { return error_; }
  std::string FirstLine() const { return process_ ? process_->printed : std::string(); }
  HANDLE Process() const { return process_ ? process_->Process() : nullptr; }

 private:
  std::wstring name_;
  std::string error_;
  std::unique_ptr<ToolProcess> process_;  // ends the copy when it goes
};

class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_NE(::GetFileAttributesW(FakeVeskPath().c_str()), INVALID_FILE_ATTRIBUTES)
        << "tests/tools/fake_vesk.exe is not built";
  }

  // Starts one copy per name, each in a subfolder of its own.
  std::vector<std::unique_ptr<FakeVesk>> StartCopies(const std::vector<std::wstring>& names) {
    std::vector<std::unique_ptr<FakeVesk>> copies;
    for (const std::wstring& name : names) {
      const std::wstring subfolder = folder / std::to_wstring(copies.size());
      ::CreateDirectoryW(subfolder.c_str(), nullptr);
      copies.push_back(std::make_unique<FakeVesk>(subfolder, name));
      const FakeVesk& copy = *copies.back();
      EXPECT_TRUE(copy.Error().empty()) << copy.Error();
      EXPECT_NE(copy.FirstLine().find("started as " + Utf8(name)), std::string::npos)
          << Utf8(name) << " printed: " << copy.FirstLine();
    }
    return copies;
  }

  // Ends the copies of `exe` as the installation does: true when all of them have ended.
  bool End(const std::wstring& exe) { return EncerrarProcesso(host, SystemClock(), exe); }

  // Checks that exactly the first `matching` copies were terminated with exit code 0, and
  // had ended by the time End returned: no wait of our own here.
  void ExpectOnlyFirstEnded(const std::vector<std::unique_ptr<FakeVesk>>& copies, size_t matching) {
    for (size_t i = 0; i < copies.size(); ++i) {
      const FakeVesk& copy = *copies[i];
      if (!copy.Process()) continue;
      if (i < matching) {
        ASSERT_EQ(::WaitForSingleObject(copy.Process(), 0), WAIT_OBJECT_0)
            << Utf8(copy.Name()) << " should have ended before End returned";
        DWORD code = 12345;
        ::GetExitCodeProcess(copy.Process(), &code);
        EXPECT_EQ(code, 0u) << Utf8(copy.Name());
      }
    }
    // The matching ones have ended by now, so the others had every chance to be hit too.
    for (size_t i = matching; i < copies.size(); ++i) {
      const FakeVesk& copy = *copies[i];
      if (!copy.Process()) continue;
      EXPECT_EQ(::WaitForSingleObject(copy.Process(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
          << Utf8(copy.Name()) << " should still be running";
    }
  }

  TempFolder folder;
  WinInstallHost host{nullptr};
};

TEST_F(ProcessesTest, EndsEveryCopyWhoseNameMatchesButForTheCaseOfAToZ) {
  const std::vector<std::wstring> names = {
      // match
      L"corvexa_vesk.exe", L"corvexa_vesk.exe", L"CORVEXA_VESK.EXE", L"Corvexa_vesk.exe",
      // do not match: a character in front, one more before the extension, a further
      // extension
      L"xcorvexa_vesk.exe", L"corvexa_vesk2.exe", L"corvexa_vesk.exe.exe"};
  auto copies = StartCopies(names);
  EXPECT_TRUE(End(L"corvexa_vesk.exe"));
  ExpectOnlyFirstEnded(copies, 4);
}

TEST_F(ProcessesTest, LettersOutsideAToZMustMatchExactly) {
  // U+00E9 é and U+00C9 É: upper-casing leaves them alone.
  auto copies = StartCopies({L"corvexa_v\u00e9sk.exe"});
  EXPECT_TRUE(End(L"CORVEXA_V\u00c9SK.EXE"));
  ExpectOnlyFirstEnded(copies, 0);
  EXPECT_TRUE(End(L"CORVEXA_V\u00e9SK.EXE"));
  ExpectOnlyFirstEnded(copies, 1);
}

TEST_F(ProcessesTest, NothingRunningUnderTheNameIsFine) {
  auto copies = StartCopies({L"corvexa_vesk2.exe"});
  EXPECT_TRUE(End(L"corvexa_vesk.exe"));
  EXPECT_TRUE(End(L""));
  ExpectOnlyFirstEnded(copies, 0);
}

// More copies than one wait can cover: every one is ended, and each group waited for.
TEST_F(ProcessesTest, WaitsForMoreCopiesThanOneWaitCovers) {
  const std::vector<std::wstring> names(kMaxCopiesWaitedTogether + 2, L"corvexa_vesk.exe");
  auto copies = StartCopies(names);
  const ULONGLONG started = ::GetTickCount64();
  EXPECT_TRUE(End(L"corvexa_vesk.exe"));
  std::printf("  %zu copies ended and waited for in %llu ms\n", names.size(),
              ::GetTickCount64() - started);
  ExpectOnlyFirstEnded(copies, names.size());
}

// The verb "OPEN" cannot be seen from the started program; the rest of the start can.
TEST_F(ProcessesTest, StartApplicationRunsItInTheGivenFolderWithoutArgumentsShownNormally) {
  const std::wstring app = folder / L"app";
  ASSERT_TRUE(::CreateDirectoryW(app.c_str(), nullptr));
  const std::wstring exe = app + L"\\corvexa_vesk.exe";
  ASSERT_TRUE(::CopyFileW(FakeVeskPath().c_str(), exe.c_str(), FALSE));

  StartApplication(exe, app);

  const std::wstring marker = app + L"\\fake_vesk_started.txt";
  std::string line;
  const ULONGLONG deadline = ::GetTickCount64() + kStartTimeoutMs;
  while (::GetTickCount64() < deadline) {
    line = ReadWholeFile(marker);
    if (line.find("\r\n") != std::string::npos) break;
    ::Sleep(50);
  }
  End(L"corvexa_vesk.exe");
  // version|own path|working directory|hash|arguments|show command
  EXPECT_NE(line.find("|" + Utf8(exe) + "|" + Utf8(app) + "|"), std::string::npos) << line;
  std::vector<std::string> fields(1);
  for (char c : line.substr(0, line.find("\r\n"))) {
    if (c == '|')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  ASSERT_EQ(fields.size(), 6u) << line;
  EXPECT_EQ(fields[4], "") << "the application gets no arguments";
  EXPECT_EQ(fields[5], std::to_string(SW_SHOWNORMAL)) << "shown normally";

  // Let it go before the folder is removed.
  for (int i = 0; i < 200 && !::DeleteFileW(exe.c_str()); ++i) ::Sleep(50);
}

}  // namespace
