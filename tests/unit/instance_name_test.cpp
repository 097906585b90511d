#include "update/instance_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FolderMutexName, IsTheFnv1a64OfTheUtf16UnitsLowByteFirst) {
  // Expected digests computed independently over the UTF-16LE bytes of each text.
  struct Case {
    std::wstring folder;
    std::wstring digest;
  };
  const Case cases[] = {
      {L"", L"cbf29ce484222325"},
      {L"C:\\APPS\\CORVEXA", L"6f5d791969bb7b2a"},
      {L"C:\\USERS\\JOS\u00c9\\VESK", L"f9c720d1e167af86"},
      {L"C:\\\U0001F600", L"fd0b3f75930ca63b"},  // one code point natively, a pair on Windows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.folder));
    EXPECT_EQ(FolderMutexName(c.folder), L"Local\\CorvexaVESKUpdate-" + c.digest);
  }
}

TEST(FolderMutexName, KeepsEveryBitOfEachUnit) {
  // 'A' (U+0041) and 'Ł' (U+0141) share their low byte; a trailing NUL unit still counts.
  EXPECT_NE(FolderMutexName(L"C:\\A"), FolderMutexName(L"C:\\\u0141"));
  EXPECT_NE(FolderMutexName(L"C:\\A"), FolderMutexName(std::wstring(L"C:\\A\0", 5)));
  EXPECT_NE(FolderMutexName(L"C:\\AB"), FolderMutexName(L"C:\\BA"));
  // Only the prefix's backslash: the object namespace refuses any other.
  const std::wstring name = FolderMutexName(L"\\\\server\\share\\app");
  EXPECT_EQ(name.find(L'\\'), name.rfind(L'\\'));
}

}  // namespace
