/*
 * Implements the install host on Windows by passing each request on to the application object, the
 * message dialog, or the file, process and hashing helpers. OpenVerified is the one with logic of
 * its own: it opens the file, compares its size and SHA-256 digest with the expected ones, and on
 * a match returns an object that keeps the handle open. Any failure returns nullptr and closes the
 * handle.
 */
#include "platform/install_host_win.h"

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/shell.h"

namespace {

// Holding the handle keeps writers out until the file is in place.
class OpenVerifiedFile final : public VerifiedFile {
 public:
  explicit OpenVerifiedFile(UniqueFileHandle handle) : handle_(std::move(handle)) {}

 private:
  UniqueFileHandle handle_;
};

}  // namespace

void WinInstallHost::SetStatus(const std::wstring& text) {
  if (status_) status_->SetCaption(text);
}

void WinInstallHost::ProcessMessages() { Application.ProcessMessages(); }

void WinInstallHost::ShowFailureDialog(const std::wstring& text) { MessageDlgError(text); }

void WinInstallHost::Terminate() { Application.Terminate(); }

bool WinInstallHost::FileExists(const std::wstring& path) {
  return FileExistsFollowingLinks(path);
}

bool WinInstallHost::RemoveFile(const std::wstring& path) { return DeleteUnsharedFile(path); }

bool WinInstallHost::RenameFile(const std::wstring& from, const std::wstring& to) {
  // With no replace flag, MoveFileW fails when `to` already exists.
  return ::MoveFileW(from.c_str(), to.c_str()) != FALSE;
}

bool WinInstallHost::CopyFileTo(const std::wstring& from, const std::wstring& to) {
  // FALSE for bFailIfExists: an existing `to` is overwritten.
  return ::CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

std::unique_ptr<VerifiedFile> WinInstallHost::OpenVerified(const std::wstring& path,
                                                           const ExpectedFile& expected) {
  UniqueFileHandle handle = OpenForVerification(path);
  if (!handle) return nullptr;
  LARGE_INTEGER size{};
  Sha256Digest digest{};
  // Cheapest check first: a size that differs from expected.size skips the hashing, and the first
  // mismatch ends the checks.
  if (!::GetFileSizeEx(handle.get(), &size) ||
      static_cast<uint64_t>(size.QuadPart) != expected.size ||
      !Sha256OfFile(handle.get(), digest) || digest != expected.sha256) {
    return nullptr;
  }
  return std::make_unique<OpenVerifiedFile>(std::move(handle));
}

void WinInstallHost::EncerrarProcesso(const std::wstring& exe) { ::EncerrarProcesso(exe); }

void WinInstallHost::StartApplication(const std::wstring& path,
                                      const std::wstring& workingDirectory) {
  ::StartApplication(path, workingDirectory);
}

std::chrono::steady_clock::time_point WinInstallHost::Now() {
  return std::chrono::steady_clock::now();
}

void WinInstallHost::Pause(std::chrono::milliseconds duration) {
  ::Sleep(static_cast<DWORD>(duration.count() < 0 ? 0 : duration.count()));
}
