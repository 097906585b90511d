// Tests of src/platform/system_library.cpp.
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
#include "win_test_support.h"

namespace {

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

}  // namespace
