#pragma once
// The fixture of the file tests (files_test.cpp, install_host_test.cpp): a scratch folder
// with an old executable and a directory under an executable's name.
#include <gtest/gtest.h>

#include "win_test_support.h"

// How long a helper process from tests/tools may take to report or end.
constexpr DWORD kToolTimeoutMs = 20000;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_TRUE(WriteWholeFile(folder / L"app.exe", "MZ old"));
    ASSERT_TRUE(::CreateDirectoryW((folder / L"dir.exe").c_str(), nullptr));
  }
  TempFolder folder;
};
