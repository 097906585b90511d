// Tests of src/update/win/install_host.cpp: the whole installation over real files through the
// Windows host, with the window and the processes left out: what would be shown or started is
// recorded, and a hook stands where the running copies would be ended, between the check and
// the rename.
#include "update/win/install_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "platform/files.h"
#include "update/clock.h"
#include "update/win/cng_crypto.h"
#include "update/win/release_file.h"

namespace {

class QuietHost : public WinInstallHost {
 public:
  QuietHost() : WinInstallHost(nullptr) {}
  void SetStatus(const std::wstring&) override {}
  void ProcessMessages() override {}
  void ShowFailureDialog(const std::wstring& text) override { dialogs.push_back(text); }
  void Terminate() override { ++terminated; }
  bool EndRequested() override { return false; }
  // No copy is found running; the hook stands where they would be ended.
  std::unique_ptr<RunningCopies> OpenCopies(const std::wstring&) override {
    ++endings;
    if (whileEnding) whileEnding();
    return nullptr;
  }
  void StartApplication(const std::wstring& path, const std::wstring&) override {
    started.push_back(path);
  }

  std::function<void()> whileEnding;
  std::vector<std::wstring> dialogs;
  std::vector<std::wstring> started;
  int endings = 0;
  int terminated = 0;
};

const std::wstring kInUse = L"Falha na atualização, verifique se o VESK esta aberto.";
const std::wstring kNotAuthentic =
    L"A atualização do VESK não passou na verificação de autenticidade e foi descartada.";
const std::wstring kDownloadFailed = L"Não foi possível baixar a atualização do VESK.";
const std::wstring kKeptAside =
    L"Falha ao instalar a atualização do VESK. A nova versão foi mantida em new.exe.";
const std::string kChecked = "MZ checked bytes";

// What a case of InstallationOverRealFiles does besides the usual: the old executable in
// place, the checked file handed over.
enum class Twist {
  None,
  ReadOnly,   // the target is read-only
  HardLink,   // the new file has a second name
  Announced,  // the statement announces one byte more than arrived
  Swap,       // someone tries to swap the new file between check and rename
};

TEST_F(FilesTest, InstallationOverRealFiles) {
  const std::string gone = "<unreadable>";
  const std::string old = "MZ old";
  struct Case {
    const char* name;
    std::wstring exe;
    Twist twist;
    long holdSeconds;  // hold_file keeps the target open this long
    // Expected.
    std::wstring dialog;  // empty: the application is started
    std::string targetAfter;
    std::string newAfter;  // "<unreadable>": gone
    int endings;
  } const cases[] = {
      {"replaced", L"app.exe", Twist::None, 0, L"", kChecked, gone, 1},
      {"no target", L"fresh.exe", Twist::None, 0, L"", kChecked, gone, 1},
      {"read-only target: refused before any rename, which Wine would let through", L"app.exe",
       Twist::ReadOnly, 0, kInUse, old, kChecked, 0},
      {"a directory under the executable's name", L"dir.exe", Twist::None, 0, kKeptAside, gone,
       kChecked, 0},
      {"a hard-linked new file", L"app.exe", Twist::HardLink, 0, kNotAuthentic, old, gone, 0},
      {"shorter than announced", L"app.exe", Twist::Announced, 0, kDownloadFailed, old, gone, 0},
      {"target held for good: retried, then the dialog", L"app.exe", Twist::None,
       kUntilEndedSeconds, kInUse, old, kChecked, 1},
      {"target held for a moment: replaced once let go", L"app.exe", Twist::None, 2, L"", kChecked,
       gone, 1},
      {"a swap tried between the check and the rename", L"app.exe", Twist::Swap, 0, L"", kChecked,
       gone, 1},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring newFile = folder / L"new.exe";
    const std::wstring target = folder / c.exe;
    ASSERT_TRUE(WriteWholeFile(folder / L"app.exe", "MZ old"));
    ASSERT_TRUE(WriteWholeFile(newFile, kChecked));
    ::DeleteFileW((folder / L"fresh.exe").c_str());
    ::DeleteFileW((folder / L"second.exe").c_str());
    ::DeleteFileW((folder / L"away.exe").c_str());

    TransferOutcome outcome;
    outcome.result = TransferResult::Completed;
    outcome.expected.size = kChecked.size() + (c.twist == Twist::Announced ? 1 : 0);
    {
      UniqueFileHandle reader(::CreateFileW(newFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(reader && Sha256OfFile(reader.get(), outcome.expected.sha256));
    }
    if (c.twist == Twist::ReadOnly) {
      ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    if (c.twist == Twist::HardLink) {
      ASSERT_TRUE(::CreateHardLinkW((folder / L"second.exe").c_str(), newFile.c_str(), nullptr));
    }
    // As the transfer hands it over: open, writers and deleters shut out, its digest known.
    {
      auto file = std::make_unique<ReleaseFile>(OpenForReplacement(newFile));
      Sha256Digest written{};
      ASSERT_TRUE(Sha256OfBytes(kChecked, written));
      file->Written(written);
      outcome.file = std::move(file);
    }
    std::unique_ptr<ToolProcess> holder;
    if (c.holdSeconds > 0) {
      holder = std::make_unique<ToolProcess>(
          L"hold_file.exe", L"\"" + target + L"\" r " + std::to_wstring(c.holdSeconds));
      ASSERT_EQ(holder->Error(), "");
      ASSERT_TRUE(holder->WaitForOutput("holding", kToolTimeoutMs)) << holder->printed;
    }
    QuietHost host;
    std::string swapReport;
    if (c.twist == Twist::Swap) {
      host.whileEnding = [&] {
        ToolProcess swap(L"swap_file.exe",
                         L"\"" + newFile + L"\" \"" + (folder / L"away.exe") + L"\" MZ-other");
        swap.Wait(kToolTimeoutMs);
        swap.WaitForOutput("written", 1000);
        swapReport = swap.printed;
      };
    }

    const ULONGLONG began = ::GetTickCount64();
    InstallRelease(
        host, SystemClock(),
        MakeUpdateRun(TAplicativo{L"VESK", c.exe, L"new.exe"}, folder.Path(), "127.0.0.1", L""),
        std::move(outcome));
    const ULONGLONG took = ::GetTickCount64() - began;

    if (c.dialog.empty()) {
      EXPECT_TRUE(host.dialogs.empty()) << (host.dialogs.empty() ? std::string() : "a dialog");
      EXPECT_EQ(host.started, std::vector<std::wstring>{target});
    } else {
      EXPECT_EQ(host.dialogs, std::vector<std::wstring>{c.dialog});
      EXPECT_TRUE(host.started.empty());
    }
    EXPECT_EQ(host.terminated, 1);
    EXPECT_EQ(host.endings, c.endings);
    EXPECT_EQ(ReadWholeFile(target), c.targetAfter);
    EXPECT_EQ(ReadWholeFile(newFile), c.newAfter);
    if (c.twist == Twist::HardLink) {
      EXPECT_EQ(ReadWholeFile(folder / L"second.exe"), kChecked);
    }
    if (c.twist == Twist::Swap) {
      EXPECT_NE(swapReport.find("not moved"), std::string::npos) << swapReport;
      EXPECT_NE(ReadWholeFile(target), "MZ-other");
    }
    if (c.holdSeconds >= 30) {
      EXPECT_GE(took, 4900u) << "retried for the limit";
      EXPECT_LT(took, 9000u);
    }
    std::printf("  %s: %llu ms\n", c.name, static_cast<unsigned long long>(took));
    ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

}  // namespace
