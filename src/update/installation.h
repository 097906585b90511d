#pragma once
// Putting the downloaded executable in place of the installed one, and starting it.
//
// The order of the work, once the transfer has ended:
//  1. status "Atualizando a aplicação", then pending window messages are handled;
//  2. target = folder\Exe, new file = folder\UpdatedExe;
//  3. no successful transfer or no new file: the new file is deleted, the user is told
//     the download failed, and nothing else happens; a new file that does not verify
//     against the release key: deleted, the user told, nothing else happens;
//  4. every running copy of Exe is asked to terminate;
//  5./6. an existing target is deleted; when that fails, the failure dialog and the end;
//  7. the new file is moved into place, retried for up to 3 s, then copied; if the target
//     is still missing the new file is kept and the user is told where it is;
//  8. the application is started in the application folder;
//  9. the end of the program is requested (on every path).
// The verified file stays open against writing from the check until it is in place, so
// what is installed is what was checked.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "update/aplicativo.h"
#include "update/signature_format.h"

// How the worker's part ended.
enum class TransferResult {
  Failed,     // statement unreachable, or the transfer failed
  Rejected,   // statement not ours, for another application or version, not newer,
              // or more bytes arrived than it announces
  Completed,  // the statement passed and the transfer call returned S_OK
};
// The file a checked statement announces.
struct ExpectedFile {
  uint64_t size = 0;
  Sha256Digest sha256{};
};
struct TransferOutcome {
  TransferResult result = TransferResult::Failed;
  ExpectedFile expected;  // meaningful when Completed
};

// A file that passed the signature check and is held against modification while open.
class VerifiedFile {
 public:
  virtual ~VerifiedFile() = default;
};

// What the installation needs from the window and the system.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  virtual void SetStatus(const std::wstring& text) = 0;
  virtual void ProcessMessages() = 0;
  // The modal failure dialog: caption "Error", error icon, one OK button, centred on screen.
  virtual void ShowFailureDialog(const std::wstring& text) = 0;
  virtual void Terminate() = 0;

  virtual bool FileExists(const std::wstring& path) = 0;
  virtual bool RemoveFile(const std::wstring& path) = 0;
  virtual bool RenameFile(const std::wstring& from, const std::wstring& to) = 0;
  virtual bool CopyFileTo(const std::wstring& from, const std::wstring& to) = 0;
  // Opens `path`, denying writers, and checks that it is the file a checked release
  // statement announced (its size and SHA-256). nullptr when it is not.
  virtual std::unique_ptr<VerifiedFile> OpenVerified(const std::wstring& path,
                                                     const ExpectedFile& expected) = 0;
  virtual void EncerrarProcesso(const std::wstring& exe) = 0;
  virtual void StartApplication(const std::wstring& path, const std::wstring& workingDirectory) = 0;

  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Pause(std::chrono::milliseconds duration) = 0;
};

constexpr std::chrono::milliseconds kMoveRetryLimit{3000};
constexpr std::chrono::milliseconds kMoveRetryInterval{100};

void InstalarAtualizacao(InstallHost& host, const TAplicativo& app, const std::wstring& folder,
                         const TransferOutcome& outcome);
