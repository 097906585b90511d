// The start-up guards: the updater's own path, the DLL search, COM on the UI thread and
// the one-updater-per-folder claim. Process-wide settings are checked in child processes
// of tests/tools/startup_probe.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/case_mapping.h"
#include "platform/com_apartment.h"
#include "platform/process_info.h"
#include "update/paths.h"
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

// One real folder, claimed by one name, is held for every other name of it; a folder that
// cannot be opened is claimed by its text, case-folded.
TEST(FolderClaim, ASecondProcessForTheSameFolderSeesItHeld) {
  TempFolder root;
  const std::wstring folder = root / L"Aplicativo Corvexa \u00c9lan";
  const std::wstring other = root / L"Aplicativo Corvexa Elan";
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(other.c_str(), nullptr));
  const std::wstring shortName = ShortName(folder);
  ASSERT_FALSE(shortName.empty());
  ASSERT_NE(shortName, folder) << "no 8.3 name was made";
  const std::wstring missing = L"C:\\Programas\\Corvexa \u00c9lan";
  const std::wstring probe = ProbePath();
  const std::wstring here = DiretorioAplicacao();
  struct Case {
    std::wstring folder;
    DWORD status;  // 0 claimed, 3 held by another process
  };
  const Case whileHeld[] = {
      {folder, 3},
      {shortName, 3},
      {UpperCaseInvariant(folder), 3},
      {other, 0},  // another folder, its name differing in one accent
      // A folder that cannot be opened: by its text, case-folded.
      {L"c:\\programas\\CORVEXA \u00e9LAN", 3},
      {L"C:\\Programas\\Corvexa Elan", 0},
  };
  {
    const FolderClaim claim(folder);
    ASSERT_FALSE(claim.HeldElsewhere());
    // In the namespace of every session, named after the folder's identity.
    const std::wstring global = FolderClaimName(ObjectNamespace::kGlobal, folder);
    EXPECT_EQ(global.rfind(L"Global\\CorvexaVESKUpdate-id-", 0), 0u);
    EXPECT_TRUE(UniqueNullHandle(::OpenMutexW(SYNCHRONIZE, FALSE, global.c_str())))
        << ::GetLastError();
    const FolderClaim byText(missing);
    ASSERT_FALSE(byText.HeldElsewhere());
    for (const Case& c : whileHeld) {
      SCOPED_TRACE(testing::PrintToString(c.folder));
      EXPECT_EQ(RunProbe(probe, L"claim \"" + c.folder + L"\"", here), c.status);
    }
  }
  EXPECT_EQ(RunProbe(probe, L"claim \"" + folder + L"\"", here), 0u) << "released with its owner";
  EXPECT_EQ(FolderClaimName(ObjectNamespace::kGlobal, missing)
                .rfind(L"Global\\CorvexaVESKUpdate-path-", 0),
            0u);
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
