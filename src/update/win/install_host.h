#pragma once
// The installation's view of the window and of Windows.
#include <memory>
#include <string>

#include "update/installation.h"

class UpdateView;

class WinInstallHost : public InstallHost {
 public:
  // `view` shows the installation's status; it may be null.
  explicit WinInstallHost(UpdateView* view) : view_(view) {}

  // The window and the toolkit.
  void SetStatus(const std::wstring& text) override;
  void ProcessMessages() override;
  void ShowFailureDialog(const std::wstring& text) override;
  void Terminate() override;
  bool EndRequested() override;

  // The file system, processes and the shell.
  void RemoveDownloadName(const std::wstring& path) override;
  TargetState ExamineTarget(const std::wstring& path) override;
  std::unique_ptr<RunningCopies> OpenCopies(const std::wstring& exe) override;
  void StartApplication(const std::wstring& path, const std::wstring& workingDirectory) override;

 private:
  UpdateView* view_;
};
