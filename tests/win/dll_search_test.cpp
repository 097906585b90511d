// Tests of src/platform/dll_search.cpp: the search restricted to the system folder, checked
// in child processes of tests/tools/startup_probe.exe, and what is loaded first by full path
// where it cannot be.
#include "platform/dll_search.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/system_library.h"
#include "win_test_support.h"

namespace {

std::wstring SystemDll(const wchar_t* name) { return SystemFolder() + L"\\" + name; }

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

// Where the search cannot be restricted, what the program's DLLs load later by name is loaded
// first by full path: a misspelt entry would guard nothing, so each must load from the
// system folder (but those that only Windows has). With the search restricted, only what
// Wine's own loads would miss.
TEST(LaterLoads, EachIsASystemDllAndTheRestrictedSetIsTheWineOne) {
  const wchar_t* const usersOfThem[] = {L"comctl32.dll", L"gdiplus.dll", L"bcrypt.dll",
                                        L"ws2_32.dll", L"wininet.dll"};
  const std::wstring windowsOnly[] = {L"iertutil.dll", L"cryptbase.dll", L"profapi.dll",
                                      L"bcryptprimitives.dll"};
  const std::wstring folder = Lower(SystemFolder()) + L"\\";
  for (const wchar_t* user : usersOfThem) {
    SCOPED_TRACE(NarrowAscii(user));
    EXPECT_FALSE(LaterLoads(user, false).empty());
    for (const std::wstring& dll : LaterLoads(user, false)) {
      SCOPED_TRACE(NarrowAscii(dll));
      HMODULE module = LoadSystemLibrary(dll.c_str());
      if (!module &&
          std::find(std::begin(windowsOnly), std::end(windowsOnly), dll) != std::end(windowsOnly)) {
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        continue;
      }
      ASSERT_NE(module, nullptr);
      const std::wstring path = Lower(ModulePath(module));
      EXPECT_EQ(path.substr(0, folder.size()), folder) << NarrowAscii(path);
    }
  }
  EXPECT_EQ(LaterLoads(L"GDIPLUS.DLL", true), std::vector<std::wstring>{L"windowscodecs.dll"});
  EXPECT_EQ(LaterLoads(L"comctl32.dll", true), std::vector<std::wstring>{L"uxtheme.dll"});
  for (const wchar_t* user : {L"bcrypt.dll", L"ws2_32.dll", L"wininet.dll", L"vesk-no-such.dll"})
    EXPECT_TRUE(LaterLoads(user, true).empty()) << NarrowAscii(user);
}

}  // namespace
