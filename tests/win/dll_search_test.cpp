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

// The first DLL, in a depth-first walk of `users`' later loads, that leads back to a DLL on
// the walk's way to it, or an empty text. PrepareLaterLoads holds a user's once-flag while it
// loads the user's list: a cycle would wait on a flag its own thread holds.
template <typename Users>
std::wstring FirstCycle(const Users& users) {
  std::vector<std::wstring> path;
  std::wstring found;
  auto visit = [&](const auto& self, const wchar_t* dll) -> void {
    const std::wstring name = Lower(dll);
    if (std::find(path.begin(), path.end(), name) != path.end()) {
      if (found.empty()) found = name;
      return;
    }
    path.push_back(name);
    for (const auto& user : users) {
      if (Lower(user.dll) != name) continue;
      for (const LaterLoad& load : user.loads) self(self, load.dll);
    }
    path.pop_back();
  };
  for (const auto& user : users) visit(visit, user.dll);
  return found;
}

// No DLL loaded for a user is a user in turn: PrepareLaterLoads loads each list without the
// lists of the DLLs on it, and a user on a list would lose its own list's loads.
TEST(LaterLoads, NoListedDllIsAUserAndTheTableHasNoCycle) {
  for (const LaterLoadUser& user : kLaterLoadUsers) {
    for (const LaterLoad& load : user.loads) {
      for (const LaterLoadUser& other : kLaterLoadUsers)
        EXPECT_NE(Lower(load.dll), Lower(other.dll)) << NarrowAscii(user.dll);
    }
  }
  EXPECT_EQ(FirstCycle(kLaterLoadUsers), L"");

  // The walk finds a cycle where there is one, also through a second user and in the case
  // of a letter.
  const LaterLoadUser cyclic[] = {
      {L"a.dll", {{L"x.dll", false}, {L"b.dll", false}}},
      {L"b.dll", {{L"C.DLL", true}}},
      {L"c.dll", {{L"A.dll", false}}},
  };
  EXPECT_EQ(FirstCycle(cyclic), L"a.dll");
  const LaterLoadUser chain[] = {
      {L"a.dll", {{L"b.dll", false}}},
      {L"b.dll", {{L"c.dll", false}}},
  };
  EXPECT_EQ(FirstCycle(chain), L"");
}

}  // namespace
