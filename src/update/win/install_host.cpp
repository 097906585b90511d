#include "update/win/install_host.h"

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/shell.h"
#include "platform/toolkit.h"  // the application object and the failure dialog
#include "update/win/system_clock.h"
#include "update/win/update_view.h"

void WinInstallHost::SetStatus(const std::wstring& text) {
  if (view_) view_->ShowStatus(text);
}

void WinInstallHost::ProcessMessages() { Application.ProcessMessages(); }

void WinInstallHost::ShowFailureDialog(const std::wstring& text) { MessageDlgError(text); }

void WinInstallHost::Terminate() { Application.Terminate(); }

bool WinInstallHost::EndRequested() { return Application.Terminated(); }

bool WinInstallHost::FileExists(const std::wstring& path) { return FileExistsFollowingLinks(path); }

bool WinInstallHost::RemoveFile(const std::wstring& path) { return DeleteUnsharedFile(path); }

TargetState WinInstallHost::ExamineTarget(const std::wstring& path) {
  const std::optional<DWORD> attributes = AttributesOfName(path);
  if (!attributes) return TargetState::Absent;
  if (*attributes & FILE_ATTRIBUTE_DIRECTORY) return TargetState::Directory;
  if (*attributes & FILE_ATTRIBUTE_READONLY) return TargetState::ReadOnly;
  return TargetState::File;
}

void WinInstallHost::EncerrarProcesso(const std::wstring& exe) { ::EncerrarProcesso(exe); }

void WinInstallHost::StartApplication(const std::wstring& path,
                                      const std::wstring& workingDirectory) {
  ::StartApplication(path, workingDirectory);
}

std::chrono::steady_clock::time_point WinInstallHost::Now() { return SystemClock().Now(); }

void WinInstallHost::Pause(std::chrono::milliseconds duration) { SystemClock().Pause(duration); }
