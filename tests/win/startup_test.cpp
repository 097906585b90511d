// The start-up guards: the updater's own path, the DLL search, COM on the UI thread and
// the one-updater-per-folder claim. Process-wide settings are checked in child processes
// of tests/tools/startup_probe.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/case_mapping.h"
#include "platform/com_apartment.h"
#include "platform/process_info.h"
#include "base/paths.h"
#include "update/win/folder_claim.h"
#include "win_test_support.h"

namespace {

constexpr DWORD kProbeTimeoutMs = 30000;

TEST(OwnExecutablePath, IsReadUpToTheSystemsLimit) {
  // A reader that knows a path of `length` units and behaves as GetModuleFileNameW does:
  // too small a buffer gets it truncated and its size back.
  struct Case {
    size_t length;
    bool read;
  };
  const Case cases[] = {
      {1, true},      {259, true},   {260, true},   {16639, true},
      {16640, true},  {20000, true}, {32767, true},  // the longest path, NUL in the last unit
      {32768, false},                                // no room for the NUL at the limit
      {70000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::wstring path(c.length, L'a');
    for (size_t i = 0; i < path.size(); i += 7) path[i] = L'\\';
    std::vector<unsigned long> sizes;
    const std::wstring got = ReadGrowingPath([&](wchar_t* buffer, unsigned long size) {
      sizes.push_back(size);
      const size_t copied = std::min<size_t>(path.size(), size);
      std::copy_n(path.data(), copied, buffer);
      return static_cast<unsigned long>(copied);
    });
    EXPECT_TRUE(got == (c.read ? path : std::wstring())) << "got " << got.size() << " units";
    ASSERT_FALSE(sizes.empty());
    EXPECT_LE(sizes.back(), 32768u) << "asked beyond the system's limit";
    if (!c.read) {
      EXPECT_EQ(sizes.back(), 32768u) << "gave up before the system's limit";
    }
  }
  EXPECT_EQ(ReadGrowingPath([](wchar_t*, unsigned long) { return 0ul; }), L"");
}

TEST(OwnExecutablePath, NamesThisProgramAndItsFolder) {
  const std::wstring path = OwnExecutablePath();
  EXPECT_EQ(UpperCaseAsciiLetters(FileNamePart(path)), L"WIN_TESTS.EXE");
  EXPECT_EQ(DiretorioAplicacao(), DirectoryOfPath(path));
}

// Runs tests/tools/startup_probe.exe (or a copy of it) and returns its exit status.
DWORD RunProbe(const std::wstring& exe, const std::wstring& arguments,
               const std::wstring& workingDirectory) {
  std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, workingDirectory.c_str(), &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
    return 0xFFFFFFFF;
  }
  UniqueNullHandle process(info.hProcess);
  ::CloseHandle(info.hThread);
  if (::WaitForSingleObject(process.get(), kProbeTimeoutMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 99);
    ADD_FAILURE() << "the probe did not end";
  }
  DWORD code = 0xFFFFFFFF;
  ::GetExitCodeProcess(process.get(), &code);
  return code;
}

std::wstring ProbePath() {
  return DirectoryOfPath(DiretorioAplicacao()) + L"\\tools\\startup_probe.exe";
}

std::wstring SystemDll(const wchar_t* name) {
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  return std::wstring(system, length) + L"\\" + name;
}

TEST(DllSearch, OnlyTheSystemFolderIsSearchedOnceRestricted) {
  TempFolder folder;
  const std::wstring app = folder / L"app";
  const std::wstring current = folder / L"current";
  ASSERT_TRUE(::CreateDirectoryW(app.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(current.c_str(), nullptr));
  const std::wstring probe = app + L"\\startup_probe.exe";
  ASSERT_TRUE(::CopyFileW(ProbePath().c_str(), probe.c_str(), FALSE)) << "tools not built";
  // A real DLL under names the system folder does not have.
  const std::wstring dll = SystemDll(L"version.dll");
  ASSERT_TRUE(::CopyFileW(dll.c_str(), (app + L"\\vesk_beside.dll").c_str(), FALSE));
  ASSERT_TRUE(::CopyFileW(dll.c_str(), (current + L"\\vesk_current.dll").c_str(), FALSE));

  struct Case {
    const wchar_t* arguments;
    DWORD status;  // 0 loaded, 126 not found
  };
  const Case cases[] = {
      // Without the restriction both planted DLLs load: the fixture can tell.
      {L"dll --unrestricted vesk_beside.dll", 0},
      {L"dll --unrestricted vesk_current.dll", 0},
      {L"dll vesk_beside.dll", ERROR_MOD_NOT_FOUND},
      {L"dll vesk_current.dll", ERROR_MOD_NOT_FOUND},
      {L"dll version.dll", 0},  // system DLLs still load
      {L"dll shell32.dll", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.arguments)));
    EXPECT_EQ(RunProbe(probe, c.arguments, current), c.status);
  }
}

std::wstring ShortName(const std::wstring& path) {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetShortPathNameW(path.c_str(), buffer, MAX_PATH + 1);
  return length > 0 && length <= MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

// Exit statuses of `startup_probe claim`.
constexpr DWORD kClaimed = 0;
constexpr DWORD kHeldElsewhere = 3;
constexpr DWORD kUnclaimed = 4;

std::wstring ClaimPath(const std::wstring& folder) { return folder + L"\\" + kFolderClaimName; }

DWORD ProbeClaim(const std::wstring& folder) {
  return RunProbe(ProbePath(), L"claim \"" + folder + L"\"", DiretorioAplicacao());
}

// The claim is one file of the folder: every name of the folder reaches it, in every
// process, until its owner lets it go or ends, however it ends.
TEST(FolderClaim, IsOneFileOfTheFolderWhateverNameTheFolderIsReachedBy) {
  TempFolder root;
  const std::wstring folder = root / L"Aplicativo Corvexa \u00c9lan";
  const std::wstring other = root / L"Aplicativo Corvexa Elan";
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(other.c_str(), nullptr));
  const std::wstring shortName = ShortName(folder);
  ASSERT_FALSE(shortName.empty());
  ASSERT_NE(shortName, folder) << "no 8.3 name was made";
  struct Case {
    std::wstring folder;
    DWORD status;
  };
  const Case whileHeld[] = {
      {folder, kHeldElsewhere},
      {shortName, kHeldElsewhere},
      {UpperCaseInvariant(folder), kHeldElsewhere},
      {folder + L".", kHeldElsewhere},  // the system drops a trailing dot
      {other, kClaimed},                // another folder, its name differing in one accent
      {root / L"missing", kUnclaimed},  // nowhere to make the file
  };
  {
    FolderClaim claim(folder);
    ASSERT_TRUE(claim.Held());
    ASSERT_FALSE(claim.HeldElsewhere());
    const DWORD attributes = ::GetFileAttributesW(ClaimPath(folder).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << ::GetLastError();
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN) << "out of the user's view";
    for (const Case& c : whileHeld) {
      SCOPED_TRACE(testing::PrintToString(c.folder));
      EXPECT_EQ(ProbeClaim(c.folder), c.status);
    }
    EXPECT_EQ(ReadWholeFile(ClaimPath(folder)), "<unreadable>") << "shared with nobody";
    // Handed on, as start-up hands it to the window; the file stays until it is let go.
    FolderClaim window;
    window = std::move(claim);
    EXPECT_FALSE(claim.Held());
    EXPECT_EQ(ProbeClaim(shortName), kHeldElsewhere);
    window.Release();
    EXPECT_EQ(::GetFileAttributesW(ClaimPath(folder).c_str()), INVALID_FILE_ATTRIBUTES)
        << "the file goes with its handle";
    EXPECT_EQ(ProbeClaim(shortName), kClaimed) << "let go";
  }
  // A process killed while it holds the claim leaves nothing behind.
  ToolProcess holder(L"startup_probe.exe", L"claim --hold \"" + folder + L"\"");
  ASSERT_EQ(holder.Error(), "");
  ASSERT_TRUE(holder.WaitForOutput("holding", kProbeTimeoutMs)) << holder.printed;
  EXPECT_EQ(ProbeClaim(UpperCaseInvariant(folder)), kHeldElsewhere);
  ASSERT_TRUE(::TerminateProcess(holder.Process(), 1));
  ASSERT_EQ(holder.Wait(kProbeTimeoutMs), 1u);
  EXPECT_EQ(::GetFileAttributesW(ClaimPath(folder).c_str()), INVALID_FILE_ATTRIBUTES)
      << "deleted as the killed process's handle closed";
  EXPECT_EQ(ProbeClaim(folder), kClaimed);
}

// Whatever stands under the claim's name is removed by its name and a file of our own is
// made; only a file that someone holds sharing nothing, as an updater does, is another
// updater's claim.
TEST(FolderClaim, WhatStandsUnderItsNameIsRemovedByTheNameNeverWrittenThrough) {
  TempFolder root;
  const std::wstring outside = root / L"outside.txt";  // a file of the user's, out of the folder
  const std::string outsideBytes = "the user's own data";
  enum Outcome { kTaken, kElsewhere, kNeither };
  struct Case {
    const char* name;
    std::function<bool(const std::wstring& claimPath)> plant;
    const wchar_t* holderSharing;  // a process holding the planted file, or none
    Outcome outcome;
  };
  const Case cases[] = {
      {"a file left behind, read-only and hidden",
       [](const std::wstring& path) {
         return WriteWholeFile(path, "left behind") &&
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
       },
       nullptr, kTaken},
      {"a second name of a file outside the folder",
       [&](const std::wstring& path) {
         return ::CreateHardLinkW(path.c_str(), outside.c_str(), nullptr) != FALSE;
       },
       nullptr, kTaken},
      {"a second name of a read-only file outside the folder",
       [&](const std::wstring& path) {
         return ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY) &&
                ::CreateHardLinkW(path.c_str(), outside.c_str(), nullptr);
       },
       nullptr, kTaken},
      {"a file a scanner has open, sharing everything",
       [](const std::wstring& path) { return WriteWholeFile(path, "scanned"); }, L"rwd", kTaken},
      {"a file another program holds, sharing reading only",
       [](const std::wstring& path) { return WriteWholeFile(path, "read"); }, L"r", kNeither},
      {"a file held sharing nothing, as a claim is",
       [](const std::wstring& path) { return WriteWholeFile(path, "held"); }, L"none", kElsewhere},
      {"a directory",
       [](const std::wstring& path) {
         return ::CreateDirectoryW(path.c_str(), nullptr) &&
                WriteWholeFile(path + L"\\kept.txt", "kept");
       },
       nullptr, kNeither},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring folder = root / (L"app" + std::to_wstring(++index));
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(WriteWholeFile(outside, outsideBytes));
    const DWORD outsideAttributes = [&] {
      const std::wstring path = ClaimPath(folder);
      return c.plant(path) ? ::GetFileAttributesW(outside.c_str()) : INVALID_FILE_ATTRIBUTES;
    }();
    ASSERT_NE(outsideAttributes, INVALID_FILE_ATTRIBUTES) << "planted";
    std::unique_ptr<ToolProcess> holder;
    if (c.holderSharing) {
      holder =
          std::make_unique<ToolProcess>(L"hold_file.exe", L"\"" + ClaimPath(folder) + L"\" " +
                                                              c.holderSharing + L" " + kUntilEnded);
      ASSERT_TRUE(holder->WaitForOutput("holding", kProbeTimeoutMs)) << holder->printed;
    }
    {
      FolderClaim claim(folder);
      EXPECT_EQ(claim.Held(), c.outcome == kTaken);
      EXPECT_EQ(claim.HeldElsewhere(), c.outcome == kElsewhere);
      if (c.outcome == kTaken) {
        // A file of its own, made just now: empty, one name, not the user's file.
        const UniqueFileHandle own(::CreateFileW(ClaimPath(folder).c_str(), FILE_READ_ATTRIBUTES, 0,
                                                 nullptr, OPEN_EXISTING, 0, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        ASSERT_TRUE(own && ::GetFileInformationByHandle(own.get(), &info)) << ::GetLastError();
        EXPECT_EQ(info.nNumberOfLinks, 1u);
        EXPECT_EQ(info.nFileSizeLow, 0u);
        EXPECT_EQ(ProbeClaim(folder), kHeldElsewhere);
      }
      // Nothing was written through the planted name, and the user's file keeps its
      // attributes and its one other name.
      EXPECT_EQ(ReadWholeFile(outside), outsideBytes);
      EXPECT_EQ(::GetFileAttributesW(outside.c_str()), outsideAttributes);
    }
    if (c.outcome == kTaken) {
      EXPECT_EQ(::GetFileAttributesW(ClaimPath(folder).c_str()), INVALID_FILE_ATTRIBUTES);
    }
    if (c.outcome == kNeither && !c.holderSharing) {
      EXPECT_EQ(ReadWholeFile(ClaimPath(folder) + L"\\kept.txt"), "kept") << "left as it was";
    }
    EXPECT_EQ(ReadWholeFile(outside), outsideBytes);
    holder.reset();
  }
}

// Wine's own way to a Unix path, and to running a Unix program: a Windows test can thus
// make a folder refuse new files (chattr +i), as read-only media or a missing right would.
// Wine does not wait for a Unix program to end, so the folder itself is watched.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::wstring& folder) : probe_(folder + L"\\probe.txt") {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unixPath = toUnix ? toUnix(folder.c_str()) : nullptr;
    if (!unixPath) return;
    unixPath_.assign(unixPath, unixPath + std::strlen(unixPath));
    ::HeapFree(::GetProcessHeap(), 0, unixPath);
    set_ = Chattr(L"+i", /*writable*/ false);
  }
  ~ImmutableFolder() {
    if (!unixPath_.empty()) Chattr(L"-i", /*writable*/ true);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  // True when the folder now refuses new files.
  bool Set() const { return set_; }

 private:
  bool Writable() const { return WriteWholeFile(probe_, "x") && ::DeleteFileW(probe_.c_str()); }
  // True once the folder is as `writable` says, within a few seconds.
  bool Chattr(const wchar_t* flag, bool writable) {
    std::wstring commandLine =
        L"Z:\\usr\\bin\\chattr " + std::wstring(flag) + L" \"" + unixPath_ + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &info)) {
      return false;
    }
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    for (int i = 0; i < 100; ++i) {
      if (Writable() == writable) return true;
      ::Sleep(50);
    }
    return false;
  }
  std::wstring probe_;
  std::wstring unixPath_;
  bool set_ = false;
};

TEST(FolderClaim, AFolderThatRefusesNewFilesGoesOnUnclaimed) {
  TempFolder root;
  const std::wstring folder = root / L"read-only media";
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  {
    ImmutableFolder refusing(folder);
    if (!refusing.Set()) {
      GTEST_SKIP() << "no way here to make a folder refuse new files (Wine's chattr +i, as root)";
    }
    FolderClaim claim(folder);
    EXPECT_FALSE(claim.Held());
    EXPECT_FALSE(claim.HeldElsewhere()) << "no other updater is there: the update goes on";
    EXPECT_EQ(ProbeClaim(folder), kUnclaimed);
  }
  FolderClaim claim(folder);
  EXPECT_TRUE(claim.Held()) << "the folder takes files again";
}

TEST(ProgramEnd, NoStaticIsDestroyedWhileAWorkerRuns) {
  TempFolder folder;
  const std::wstring witness = folder / L"statics-destroyed";
  struct Case {
    const wchar_t* worker;
    bool staticsDestroyed;
  };
  const Case cases[] = {
      {L"", true},  // no worker: the program ends normally, and the fixture can tell
      {L"--worker ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.worker)));
    ::DeleteFileW(witness.c_str());
    EXPECT_EQ(RunProbe(ProbePath(), std::wstring(L"end ") + c.worker + L"\"" + witness + L"\"",
                       folder.Path()),
              0u);
    EXPECT_EQ(::GetFileAttributesW(witness.c_str()) != INVALID_FILE_ATTRIBUTES, c.staticsDestroyed);
  }
}

TEST(ScopedComApartment, GivesTheThreadAnApartmentAndTakesOnlyItsOwnBack) {
  // Run on fresh threads, so the test program's own COM state plays no part.
  auto onFreshThread = [](auto body) { std::thread(body).join(); };
  onFreshThread([] {
    {
      ScopedComApartment com;
      EXPECT_EQ(com.Result(), S_OK);
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE)
          << "not single-threaded";
      {
        ScopedComApartment nested;
        EXPECT_EQ(nested.Result(), S_FALSE);
      }
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE)
          << "the nested owner took the outer one's apartment away";
    }
    const HRESULT after = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(after, S_OK) << "the apartment outlived its owner";
    if (SUCCEEDED(after)) ::CoUninitialize();
  });
  onFreshThread([] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      ScopedComApartment com;  // refused: the thread is in another apartment
      EXPECT_EQ(com.Result(), RPC_E_CHANGED_MODE);
    }
    const HRESULT still = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(still, S_FALSE) << "a refused owner uninitialised someone else's COM";
    if (SUCCEEDED(still)) ::CoUninitialize();
    ::CoUninitialize();
  });
}

}  // namespace
