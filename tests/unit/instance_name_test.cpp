#include "update/instance_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FolderMutexName, NamesTheFolderByItsVolumeAndFileIndex) {
  struct Case {
    ObjectNamespace where;
    FolderIdentity identity;
    const wchar_t* name;
  };
  const Case cases[] = {
      {ObjectNamespace::kGlobal,
       {0x1A2B3C4Du, 0x0001000000000A5Full},
       L"Global\\CorvexaVESKUpdate-id-1a2b3c4d-0001000000000a5f"},
      {ObjectNamespace::kLocal,
       {0x1A2B3C4Du, 0x0001000000000A5Full},
       L"Local\\CorvexaVESKUpdate-id-1a2b3c4d-0001000000000a5f"},
      // Every digit of both numbers is kept, leading zeros included.
      {ObjectNamespace::kGlobal,
       {0u, 0u},
       L"Global\\CorvexaVESKUpdate-id-00000000-0000000000000000"},
      {ObjectNamespace::kGlobal,
       {0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
       L"Global\\CorvexaVESKUpdate-id-ffffffff-ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    EXPECT_EQ(FolderMutexName(c.where, c.identity), c.name);
  }
  // The serial and the index are not interchangeable.
  EXPECT_NE(FolderMutexName(ObjectNamespace::kGlobal, FolderIdentity{1u, 2u}),
            FolderMutexName(ObjectNamespace::kGlobal, FolderIdentity{2u, 1u}));
}

TEST(FolderMutexName, FallsBackToTheFnv1a64OfTheUtf16UnitsLowByteFirst) {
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
    EXPECT_EQ(FolderMutexName(ObjectNamespace::kGlobal, c.folder),
              L"Global\\CorvexaVESKUpdate-path-" + c.digest);
    EXPECT_EQ(FolderMutexName(ObjectNamespace::kLocal, c.folder),
              L"Local\\CorvexaVESKUpdate-path-" + c.digest);
  }
}

TEST(FolderMutexName, KeepsEveryBitOfEachUnit) {
  const auto name = [](std::wstring_view folder) {
    return FolderMutexName(ObjectNamespace::kGlobal, folder);
  };
  // 'A' (U+0041) and 'Ł' (U+0141) share their low byte; a trailing NUL unit still counts.
  EXPECT_NE(name(L"C:\\A"), name(L"C:\\\u0141"));
  EXPECT_NE(name(L"C:\\A"), name(std::wstring(L"C:\\A\0", 5)));
  EXPECT_NE(name(L"C:\\AB"), name(L"C:\\BA"));
  // Only the namespace's backslash: the object namespace refuses any other.
  const std::wstring text = name(L"\\\\server\\share\\app");
  EXPECT_EQ(text.find(L'\\'), text.rfind(L'\\'));
}

}  // namespace
