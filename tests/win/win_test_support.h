#pragma once
// Small helpers shared by the Windows tests: a scratch folder, whole-file reads/writes,
// bounded pumps of the thread's messages, the system folder, and the test tools run as
// child processes (tests/tools).
#include "platform/kernel_handles.h"

#include <chrono>
#include <functional>
#include <string>

#include "platform/process_info.h"
#include "base/paths.h"
#include "base/text.h"

// A fresh folder under %TEMP%, removed with everything in it (one level of subfolders)
// when the test ends.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    std::wstring root(base, length);
    if (!root.empty() && root.back() == L'\\') root.pop_back();
    static LONG counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring candidate = root + L"\\vesk-win-tests-" +
                               std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(::InterlockedIncrement(&counter));
      if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
        path_ = candidate;
        break;
      }
    }
  }
  ~TempFolder() {
    if (!path_.empty()) RemoveTree(path_, 2);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& Path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  static void RemoveTree(const std::wstring& folder, int depth) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring child = folder + L"\\" + name;
        ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && depth > 0) {
          RemoveTree(child, depth - 1);
        } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          ::RemoveDirectoryW(child.c_str());
        } else {
          ::DeleteFileW(child.c_str());
        }
      } while (::FindNextFileW(find, &data));
      ::FindClose(find);
    }
    ::RemoveDirectoryW(folder.c_str());
  }
  std::wstring path_;
};

// Pumps the calling thread's messages until `done` holds or `limit` has passed.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

inline void PumpFor(std::chrono::milliseconds duration) {
  PumpUntil([] { return false; }, duration);
}

inline bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file &&
         ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

// The whole file, or "<unreadable>" when it cannot be opened.
inline std::string ReadWholeFile(const std::wstring& path) {
  UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return "<unreadable>";
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  for (int i = 0;
       i < 100000 && ::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0; ++i) {
    bytes.append(buffer, got);
  }
  return bytes;
}

// How long a test tool that the test ends itself waits (fake_vesk, hold_file: their longest):
// far beyond any start-up of many of them on a slow, loaded machine, so none ends by itself
// while the test still needs it; ToolProcess ends it when it goes.
constexpr long kUntilEndedSeconds = 600;
inline const std::wstring kUntilEnded = std::to_wstring(kUntilEndedSeconds);

// One of the helper programs built into tests/tools, run with its output on a pipe; ended
// (exit code 99) if it is still running when the object goes. Error() is empty once it runs.
class ToolProcess {
 public:
  ToolProcess(const std::wstring& tool, const std::wstring& arguments)
      // Built beside the test program: <build>/tests/win/win_tests.exe, <build>/tests/tools/.
      : ToolProcess(DirectoryOfPath(DiretorioAplicacao()) + L"\\tools\\" + tool, arguments,
                    std::wstring()) {}
  // Any program by its path, started in `folder` (this process's own when empty).
  ToolProcess(const std::wstring& exe, const std::wstring& arguments, const std::wstring& folder) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
      error_ = "CreatePipe failed";
      return;
    }
    output_.reset(readEnd);
    UniqueNullHandle childOutput(writeEnd);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION info{};
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                          nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
      error_ = "cannot start " + Utf8(exe) + ": error " + std::to_string(::GetLastError());
      return;
    }
    process_.reset(info.hProcess);
    ::CloseHandle(info.hThread);
  }
  ~ToolProcess() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.get(), 99);
      ::WaitForSingleObject(process_.get(), 15000);
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  const std::string& Error() const { return error_; }
  // Reads the output until it holds `text`, the tool has ended or `timeoutMs` has passed.
  bool WaitForOutput(const std::string& text, DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    while (printed.find(text) == std::string::npos && ::GetTickCount64() < deadline) {
      DWORD available = 0;
      if (!output_ || !::PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr)) {
        break;
      }
      if (available == 0) {
        ::Sleep(20);
        continue;
      }
      char buffer[256];
      DWORD got = 0;
      if (!::ReadFile(output_.get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
      printed.append(buffer, got);
    }
    return printed.find(text) != std::string::npos;
  }
  // The exit code once it has ended, or STILL_ACTIVE after `timeoutMs`.
  DWORD Wait(DWORD timeoutMs) {
    DWORD code = STILL_ACTIVE;
    if (process_ && ::WaitForSingleObject(process_.get(), timeoutMs) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(process_.get(), &code);
    }
    return code;
  }

  HANDLE Process() const { return process_.get(); }

  std::string printed;  // its output so far

 private:
  std::string error_;
  UniqueNullHandle output_;
  UniqueNullHandle process_;
};

// The path a module was loaded from.
inline std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, length);
}

inline std::wstring SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, length);
}

inline std::wstring Lower(std::wstring text) {
  ::CharLowerW(text.data());
  return text;
}

// How long a startup_probe run may take.
constexpr DWORD kProbeTimeoutMs = 30000;

// Runs tests/tools/startup_probe.exe (or a copy of it) and returns its exit status.
inline DWORD RunProbe(const std::wstring& exe, const std::wstring& arguments,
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

inline std::wstring ProbePath() {
  return DirectoryOfPath(DiretorioAplicacao()) + L"\\tools\\startup_probe.exe";
}
