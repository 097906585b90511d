// Removing the download's name, the rename onto the executable, and the whole installation
// over real files.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "update/clock.h"
#include "update/win/cng_crypto.h"
#include "update/win/install_host.h"
#include "update/win/name_remover.h"
#include "update/win/release_file.h"
#include "win_test_support.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_TRUE(WriteWholeFile(folder / L"app.exe", "MZ old"));
    ASSERT_TRUE(::CreateDirectoryW((folder / L"dir.exe").c_str(), nullptr));
  }
  TempFolder folder;
};

// The download's destination cleared before the transfer, and the download's name removed
// on a failure path (which a refused statement reaches before the destination was cleared):
// the name goes, whatever it is a name of, and what else the file is stays as it was.
TEST_F(FilesTest, RemovingTheDestinationTakesTheNameOnly) {
  WinInstallHost host(nullptr);
  const std::pair<const char*, std::function<void(const std::wstring&)>> removals[] = {
      {"the clearing", [](const std::wstring& path) { EXPECT_EQ(RemoveNameOnly(path), 0u); }},
      {"a failure path", [&](const std::wstring& path) { host.RemoveDownloadName(path); }},
  };
  const std::wstring destination = folder / L"updated.exe";
  const std::wstring other = folder / L"other.xls";
  struct Case {
    const char* name;
    std::function<bool()> plant;
    bool otherReadOnly;  // what the other file's attribute must still be
    bool maybe = false;  // a plant this system may not make (links: a privilege, or Wine)
  };
  const Case cases[] = {
      {"a plain file", [&] { return WriteWholeFile(destination, "stale"); }, false},
      {"a read-only file",
       [&] {
         return WriteWholeFile(destination, "stale") &&
                ::SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY);
       },
       false},
      {"a second name of another file",
       [&] { return ::CreateHardLinkW(destination.c_str(), other.c_str(), nullptr) != FALSE; },
       false},
      {"a second name of a read-only file",
       [&] {
         return ::SetFileAttributesW(other.c_str(), FILE_ATTRIBUTE_READONLY) &&
                ::CreateHardLinkW(destination.c_str(), other.c_str(), nullptr);
       },
       true},
      {"nothing", [] { return true; }, false},
      // What a link is on Windows; Wine 8 makes none.
      {"a symbolic link to another file",
       [&] {
         return ::CreateSymbolicLinkW(destination.c_str(), other.c_str(), 0) &&
                ::GetFileAttributesW(destination.c_str()) != INVALID_FILE_ATTRIBUTES &&
                (::GetFileAttributesW(destination.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
       },
       false, /*maybe*/ true},
  };
  for (const auto& [removal, remove] : removals)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(removal) + ": " + c.name);
      ASSERT_TRUE(WriteWholeFile(other, "the user's own data"));
      if (!c.plant()) {
        ASSERT_TRUE(c.maybe);
        std::printf("  %s: %s cannot be made here\n", removal, c.name);
        ::DeleteFileW(destination.c_str());
        continue;
      }
      remove(destination);
      EXPECT_EQ(AttributesOfName(destination), std::nullopt);
      EXPECT_EQ(ReadWholeFile(other), "the user's own data");
      const std::optional<DWORD> attributes = AttributesOfName(other);
      ASSERT_TRUE(attributes);
      EXPECT_EQ((*attributes & FILE_ATTRIBUTE_READONLY) != 0, c.otherReadOnly);
      ::SetFileAttributesW(other.c_str(), FILE_ATTRIBUTE_NORMAL);
      // Nothing is left to be written through: a new file gets the name.
      ASSERT_TRUE(WriteWholeFile(destination, "new"));
      EXPECT_EQ(ReadWholeFile(other), "the user's own data");
      ASSERT_TRUE(::DeleteFileW(destination.c_str()));
    }
}

TEST_F(FilesTest, ADestinationThatCannotGoIsRefusedAndLeft) {
  WinNameRemover remover;
  const std::wstring directory = folder / L"dir.exe";
  EXPECT_EQ(RemoveNameOnly(directory), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_EQ(remover.RemoveName(directory), NameRemoval::Refused);
  EXPECT_EQ(AttributesOfName(directory), std::optional<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

  // Held by another handle that does not let deleters in.
  const std::wstring held = folder / L"app.exe";
  {
    UniqueFileHandle holder(::CreateFileW(held.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    EXPECT_EQ(RemoveNameOnly(held), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(remover.RemoveName(held), NameRemoval::Held);
  }
  EXPECT_EQ(ReadWholeFile(held), "MZ old");
  const std::optional<DWORD> attributes = AttributesOfName(held);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(*attributes & FILE_ATTRIBUTE_READONLY, 0u);
}

// A scanner's handle shares deletion: the name is moved aside and freed at once, and the
// file goes when the scanner lets go.
TEST_F(FilesTest, ADestinationAScannerHoldsIsFreedAtOnce) {
  const std::wstring destination = folder / L"updated.exe";
  ASSERT_TRUE(WriteWholeFile(destination, "stale"));
  ASSERT_TRUE(::SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY));
  {
    UniqueFileHandle scanner(::CreateFileW(destination.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(scanner);
    EXPECT_EQ(RemoveNameOnly(destination), 0u);
    EXPECT_EQ(AttributesOfName(destination), std::nullopt);
    ASSERT_TRUE(WriteWholeFile(destination, "new")) << "the name is free for the download";
    char first[5] = {};
    DWORD read = 0;
    EXPECT_TRUE(::ReadFile(scanner.get(), first, 5, &read, nullptr));
    EXPECT_EQ(std::string(first, read), "stale") << "the scanner still reads its own file";
  }
  EXPECT_EQ(ReadWholeFile(destination), "new");
  // Nothing is left aside once the scanner has let go.
  WIN32_FIND_DATAW data;
  const UniqueFindHandle find(::FindFirstFileW((folder / L"*.deleted").c_str(), &data));
  EXPECT_FALSE(find) << "left aside: "
                     << std::string(data.cFileName, data.cFileName + std::wcslen(data.cFileName));
}

}  // namespace

// The replacement: the new file held from its check to its rename, with real files and,
// as the other party, helper processes from tests/tools.
namespace {

constexpr DWORD kToolTimeoutMs = 20000;

TEST_F(FilesTest, RenameByHandleReplacesOrCreatesTheTarget) {
  struct Case {
    const char* name;
    std::wstring target;
  };
  const Case cases[] = {
      {"existing target", folder / L"app.exe"},
      {"no target", folder / L"fresh.exe"},
      {"a root folder's doubled backslash", folder.Path() + L"\\\\app.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring source = folder / L"new.exe";
    ASSERT_TRUE(WriteWholeFile(source, "MZ checked bytes"));
    UniqueFileHandle file = OpenForReplacement(source);
    ASSERT_TRUE(file);
    EXPECT_TRUE(IsSinglePlainFile(file.get()));
    ASSERT_TRUE(::FlushFileBuffers(file.get()));

    EXPECT_EQ(RenameByHandle(file.get(), c.target), 0u);
    EXPECT_TRUE(::FlushFileBuffers(file.get()))
        << "the rename made durable through the same handle";
    EXPECT_EQ(ReadWholeFile(c.target), "MZ checked bytes");
    EXPECT_EQ(AttributesOfName(source), std::nullopt);
  }
}

TEST_F(FilesTest, ReplacementHandleShutsOutWritersRenamersAndDeleters) {
  const std::wstring source = folder / L"new.exe";
  ASSERT_TRUE(WriteWholeFile(source, "MZ checked bytes"));
  UniqueFileHandle file = OpenForReplacement(source);
  ASSERT_TRUE(file);

  UniqueFileHandle writer(::CreateFileW(source.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer);
  EXPECT_FALSE(::MoveFileW(source.c_str(), (folder / L"away.exe").c_str()));
  EXPECT_FALSE(::DeleteFileW(source.c_str()));
  EXPECT_EQ(ReadWholeFile(source), "MZ checked bytes") << "readers are still let in";

  EXPECT_FALSE(OpenForReplacement(folder / L"missing.exe"));
  EXPECT_FALSE(OpenForReplacement(folder / L"dir.exe"));
}

TEST_F(FilesTest, SecondNamesAreNotPlainFiles) {
  const std::wstring source = folder / L"new.exe";
  ASSERT_TRUE(WriteWholeFile(source, "MZ checked bytes"));
  ASSERT_TRUE(::CreateHardLinkW((folder / L"second.exe").c_str(), source.c_str(), nullptr));
  UniqueFileHandle file = OpenForReplacement(source);
  ASSERT_TRUE(file);
  EXPECT_FALSE(IsSinglePlainFile(file.get()));
}

TEST_F(FilesTest, TargetHeldByAnotherProcessRefusesTheRenameAndBothFilesStay) {
  struct Case {
    const wchar_t* tool;
    const wchar_t* sharing;  // after the path
  };
  const Case cases[] = {
      {L"hold_file.exe", L"r"},
      {L"hold_file.exe", L"none"},
      {L"hold_file.exe", L"rwd"},
  };
  const std::wstring target = folder / L"app.exe";
  const std::wstring source = folder / L"new.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool, c.tool + std::wcslen(c.tool)) + " " +
                 std::string(c.sharing, c.sharing + std::wcslen(c.sharing)));
    ASSERT_TRUE(WriteWholeFile(source, "MZ checked bytes"));
    {
      ToolProcess holder(c.tool, L"\"" + target + L"\" " + c.sharing + L" " + kUntilEnded);
      ASSERT_EQ(holder.Error(), "");
      ASSERT_TRUE(holder.WaitForOutput("holding", kToolTimeoutMs)) << holder.printed;

      UniqueFileHandle file = OpenForReplacement(source);
      ASSERT_TRUE(file);
      EXPECT_EQ(RenameByHandle(file.get(), target), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // Read once the holder has gone: one of them lets nobody read.
    EXPECT_EQ(ReadWholeFile(target), "MZ old");
    EXPECT_EQ(ReadWholeFile(source), "MZ checked bytes");
  }
}

TEST_F(FilesTest, AttributesOfTheNameItself) {
  const std::wstring readOnly = folder / L"read-only.exe";
  ASSERT_TRUE(WriteWholeFile(readOnly, "MZ"));
  ASSERT_TRUE(::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  UniqueFileHandle unshared(::CreateFileW((folder / L"app.exe").c_str(), GENERIC_READ, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(unshared);

  const std::optional<DWORD> app = AttributesOfName(folder / L"app.exe");
  ASSERT_TRUE(app) << "held without sharing, and still there";
  EXPECT_FALSE(*app & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(AttributesOfName(readOnly));
  EXPECT_TRUE(*AttributesOfName(readOnly) & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(AttributesOfName(folder / L"dir.exe"));
  EXPECT_TRUE(*AttributesOfName(folder / L"dir.exe") & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(AttributesOfName(folder / L"missing.exe"));
  EXPECT_FALSE(AttributesOfName(folder / L"no-such-folder\\app.exe"));
  EXPECT_FALSE(AttributesOfName(L""));
}

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Why the replacement handle shuts deleters out: with delete shared, someone can move the
// checked file away and put other bytes under its name. Windows renames the file object
// behind the handle, so the checked bytes would still be installed; Wine renames by the
// name the handle was opened under, and installs the other bytes.
TEST_F(FilesTest, ASwapOfNamesIsPossibleWhereDeletionIsShared) {
  const std::wstring source = folder / L"new.exe";
  ASSERT_TRUE(WriteWholeFile(source, "MZ checked bytes"));
  UniqueFileHandle file(::CreateFileW(source.c_str(), GENERIC_READ | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      0, nullptr));
  ASSERT_TRUE(file);
  ToolProcess swap(L"swap_file.exe",
                   L"\"" + source + L"\" \"" + (folder / L"away.exe") + L"\" MZ-other");
  ASSERT_EQ(swap.Error(), "");
  EXPECT_EQ(swap.Wait(kToolTimeoutMs), 0u);
  swap.WaitForOutput("written", 1000);
  ASSERT_EQ(ReadWholeFile(source), "MZ-other") << swap.printed;

  EXPECT_EQ(RenameByHandle(file.get(), folder / L"app.exe"), 0u);
  const std::string installed = ReadWholeFile(folder / L"app.exe");
  if (UnderWine()) {
    std::printf("  Wine's rename by handle installed: %s\n", installed.c_str());
  } else {
    EXPECT_EQ(installed, "MZ checked bytes");
  }
}

}  // namespace

// The whole installation over real files through the Windows host, with the window and the
// processes left out: what would be shown or started is recorded, and a hook stands where
// the running copies would be ended, between the check and the rename.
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
