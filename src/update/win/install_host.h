#pragma once
// The installation's view of the window and of Windows.
#include <chrono>
#include <memory>
#include <string>

#include "platform/toolkit.h"
#include "update/destination.h"
#include "update/installation.h"
#include "update/retry.h"

class WinInstallHost : public InstallHost {
 public:
  // `status` is the label that shows the installation's progress; it may be null.
  explicit WinInstallHost(TLabel* status) : status_(status) {}

  // The window and the toolkit.
  void SetStatus(const std::wstring& text) override;
  void ProcessMessages() override;
  void ShowFailureDialog(const std::wstring& text) override;
  void Terminate() override;
  bool EndRequested() override;

  // The file system, processes and the shell.
  bool FileExists(const std::wstring& path) override;
  bool RemoveFile(const std::wstring& path) override;
  std::unique_ptr<NewFile> OpenNewFile(const std::wstring& path) override;
  TargetState ExamineTarget(const std::wstring& path) override;
  void EncerrarProcesso(const std::wstring& exe) override;
  void StartApplication(const std::wstring& path, const std::wstring& workingDirectory) override;

  std::chrono::steady_clock::time_point Now() override;
  void Pause(std::chrono::milliseconds duration) override;

 private:
  TLabel* status_;
};

// The system's clock for the retries.
class SystemClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override;
  void Pause(std::chrono::milliseconds duration) override;
};

// Removes the download's destination by its name (RemoveNameOnly).
class WinNameRemover final : public NameRemover {
 public:
  NameRemoval RemoveName(const std::wstring& path) override;
};
