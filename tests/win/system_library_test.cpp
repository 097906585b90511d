// Functions of the DLLs the executable does not import, taken from the system folder: a DLL
// or a function that cannot be had is an Error that says which, never a null call.
#include <gtest/gtest.h>

#include <windows.h>
#include <bcrypt.h>
#include <wininet.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "caught_error.h"
#include "platform/dll_search.h"
#include "platform/system_library.h"

namespace {

std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, length);
}

std::wstring SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, length);
}

std::wstring Lower(std::wstring text) {
  ::CharLowerW(text.data());
  return text;
}

TEST(SystemLibrary, TakesTheSystemFoldersCopy) {
  const auto open = SYSTEM_FUNCTION(L"bcrypt.dll", BCryptOpenAlgorithmProvider);
  ASSERT_NE(open, nullptr);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  EXPECT_EQ(open(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
  if (algorithm) SYSTEM_FUNCTION(L"bcrypt.dll", BCryptCloseAlgorithmProvider)(algorithm, 0);

  HMODULE module = LoadSystemLibrary(L"wininet.dll");
  ASSERT_NE(module, nullptr);
  const std::wstring path = Lower(ModulePath(module));
  const std::wstring folder = Lower(SystemFolder()) + L"\\";
  EXPECT_EQ(path.substr(0, folder.size()), folder) << NarrowAscii(path);
}

TEST(SystemLibrary, WhatCannotBeHadIsAnErrorThatNamesIt) {
  const struct {
    const wchar_t* dll;
    const char* function;
    const char* says;
  } cases[] = {
      {L"bcrypt.dll", "BCryptNoSuchFunction",
       "A fun\xE7\xE3o BCryptNoSuchFunction n\xE3o foi encontrada em bcrypt.dll."},
      {L"vesk-no-such.dll", "Anything",
       "N\xE3o foi poss\xEDvel carregar vesk-no-such.dll da pasta do sistema (erro 126)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(FindSystemFunction(c.dll, c.function), nullptr);
    const Caught caught = CatchError([&] { RequireSystemFunction(c.dll, c.function); });
    EXPECT_EQ(caught.kind, Caught::Kind::kError);
    EXPECT_EQ(caught.message, WidenAscii(c.says));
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
