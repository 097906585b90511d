// Tests of src/platform/files.cpp.
// Removing the download's name and the rename onto the executable, on real files (the whole
// installation over them: install_host_test.cpp).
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
#include "files_fixture.h"
#include "win_test_support.h"

namespace {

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
