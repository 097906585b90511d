// Tests of src/update/win/folder_claim.cpp: the one-updater-per-folder claim, across
// processes (tests/tools/startup_probe.exe, hold_file.exe) and the names a folder is reached by.
#include "update/win/folder_claim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/case_mapping.h"
#include "win_test_support.h"

namespace {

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

}  // namespace
