#include "update/win/install_host.h"

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/shell.h"
#include "platform/toolkit.h"  // the application object and the failure dialog
#include "platform/wait_time.h"
#include "update/win/cng_crypto.h"
#include "update/win/system_clock.h"
#include "update/win/update_view.h"

#include <vector>

namespace {

// The open handle is what keeps writers, renamers and deleters out until the file is in
// place; every check and the rename go through it.
class HeldNewFile final : public NewFile {
 public:
  explicit HeldNewFile(UniqueFileHandle handle) : handle_(std::move(handle)) {}

  bool IsPlainFile() override { return IsSinglePlainFile(handle_.get()); }
  bool Flush() override { return ::FlushFileBuffers(handle_.get()) != FALSE; }
  std::optional<uint64_t> Size() override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_.get(), &size) || size.QuadPart < 0) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
  }
  std::optional<Sha256Digest> Sha256() override {
    Sha256Digest digest{};
    if (!Sha256OfFile(handle_.get(), digest)) return std::nullopt;
    return digest;
  }
  RenameResult RenameOnto(const std::wstring& target) override {
    switch (RenameByHandle(handle_.get(), target)) {
      case 0: return RenameResult::Done;
      // A target someone holds, a running image among them; also what a read-only file or
      // a directory gives, which the installation tells apart itself.
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
      case ERROR_USER_MAPPED_FILE: return RenameResult::InUse;
      default: return RenameResult::Failed;
    }
  }

 private:
  UniqueFileHandle handle_;
};

// The copies' handles, opened to be ended and waited for.
class OpenedCopies final : public RunningCopies {
 public:
  explicit OpenedCopies(std::vector<UniqueNullHandle> processes)
      : processes_(std::move(processes)) {
    for (const UniqueNullHandle& process : processes_) handles_.push_back(process.get());
  }

  size_t Count() override { return processes_.size(); }
  void Terminate(size_t index) override { ::TerminateProcess(processes_.at(index).get(), 0); }
  bool WaitForAll(size_t first, size_t count, std::chrono::milliseconds wait) override {
    if (first > handles_.size() || count > handles_.size() - first) return false;
    return WaitForAllToEnd(handles_.data() + first, count, WaitMilliseconds(wait));
  }

 private:
  std::vector<UniqueNullHandle> processes_;
  std::vector<HANDLE> handles_;  // the same, side by side as WaitForMultipleObjects takes them
};
static_assert(kMaxCopiesWaitedTogether == MAXIMUM_WAIT_OBJECTS, "one wait per group");

}  // namespace

void WinInstallHost::SetStatus(const std::wstring& text) {
  if (view_) view_->ShowStatus(text);
}

void WinInstallHost::ProcessMessages() { Application.ProcessMessages(); }

void WinInstallHost::ShowFailureDialog(const std::wstring& text) { MessageDlgError(text); }

void WinInstallHost::Terminate() { Application.Terminate(); }

bool WinInstallHost::EndRequested() { return Application.Terminated(); }

bool WinInstallHost::FileExists(const std::wstring& path) { return FileExistsFollowingLinks(path); }

bool WinInstallHost::RemoveFile(const std::wstring& path) { return DeleteUnsharedFile(path); }

std::unique_ptr<NewFile> WinInstallHost::OpenNewFile(const std::wstring& path) {
  UniqueFileHandle handle = OpenForReplacement(path);
  if (!handle) return nullptr;
  return std::make_unique<HeldNewFile>(std::move(handle));
}

TargetState WinInstallHost::ExamineTarget(const std::wstring& path) {
  const std::optional<DWORD> attributes = AttributesOfName(path);
  if (!attributes) return TargetState::Absent;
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

std::chrono::steady_clock::time_point WinInstallHost::Now() { return SystemClock().Now(); }

void WinInstallHost::Pause(std::chrono::milliseconds duration) { SystemClock().Pause(duration); }
