/*
 * WinInstallHost answers the installation's InstallHost calls by passing them on to the
 * application object, the optional status view, the file helpers, the process helpers and the
 * shell. OpenedCopies owns the process handles of the running copies and keeps a raw array of the
 * same handles beside them, which lets a group of copies be waited for in one call.
 */
#include "update/win/install_host.h"

#include "platform/application.h"  // the application object and the failure dialog
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/shell.h"
#include "platform/wait_time.h"
#include "update/win/name_remover.h"
#include "update/win/update_view.h"

#include <vector>

namespace {

// The copies' handles, opened to be ended and waited for.
class OpenedCopies final : public RunningCopies {
 public:
  explicit OpenedCopies(std::vector<UniqueNullHandle> processes)
      : processes_(std::move(processes)) {
    // handles_[i] is processes_[i].get(); processes_ is never changed after this, so the raw
    // handles stay owned and in the same order.
    for (const UniqueNullHandle& process : processes_) handles_.push_back(process.get());
  }

  size_t Count() override { return processes_.size(); }
  // at() throws std::out_of_range for an index past the copies; the ended process gets exit code
  // 0.
  void Terminate(size_t index) override { ::TerminateProcess(processes_.at(index).get(), 0); }
  bool WaitForAll(size_t first, size_t count, std::chrono::milliseconds wait) override {
    // Written so that no sum can overflow: with 4 handles, first 3 and count 2 fails since 2 > 1,
    // while first 4 with count 0 passes.
    if (first > handles_.size() || count > handles_.size() - first) return false;
    return WaitForAllToEnd(handles_.data() + first, count, WaitMilliseconds(wait));
  }

 private:
  std::vector<UniqueNullHandle> processes_;
  std::vector<HANDLE> handles_;  // the same, side by side as WaitForMultipleObjects takes them
};
// Every group of copies the caller waits for at once must fit one WaitForMultipleObjects call.
static_assert(kMaxCopiesWaitedTogether == MAXIMUM_WAIT_OBJECTS, "one wait per group");

}  // namespace

void WinInstallHost::SetStatus(const std::wstring& text) {
  // With a null view the status text is dropped.
  if (view_) view_->ShowStatus(text);
}

void WinInstallHost::ProcessMessages() { Application.ProcessMessages(); }

void WinInstallHost::ShowFailureDialog(const std::wstring& text) { MessageDlgError(text); }

void WinInstallHost::Terminate() { Application.Terminate(); }

bool WinInstallHost::EndRequested() { return Application.Terminated(); }

void WinInstallHost::RemoveDownloadName(const std::wstring& path) {
  WinNameRemover().RemoveName(path);
}

TargetState WinInstallHost::ExamineTarget(const std::wstring& path) {
  const std::optional<DWORD> attributes = AttributesOfName(path);
  if (!attributes) return TargetState::Absent;
  // Tested before read-only, so a read-only directory is reported as Directory.
  if (*attributes & FILE_ATTRIBUTE_DIRECTORY) return TargetState::Directory;
  if (*attributes & FILE_ATTRIBUTE_READONLY) return TargetState::ReadOnly;
  return TargetState::File;
}

std::unique_ptr<RunningCopies> WinInstallHost::OpenCopies(const std::wstring& exe) {
  return std::make_unique<OpenedCopies>(OpenProcessesNamed(exe));
}

void WinInstallHost::StartApplication(const std::wstring& path,
                                      const std::wstring& workingDirectory) {
  ::StartApplication(path, workingDirectory);
}
