#pragma once
// Putting the downloaded executable in place of the installed one, and starting it.
//
// The order of the work, once the transfer has ended:
//  0. a transfer that ended as when no update is due (NothingDue): the end of the program is
//     requested and nothing else is done: no status, no box, no file looked at;
//  1. the end of the program already requested: nothing is done (see below); otherwise
//     status kInstallingStatusText, then pending window messages are handled, and the
//     end request is looked at again;
//  2. target = the run's exe (folder\Exe), new file = its download (folder\UpdatedExe);
//  3. the new file is the one the transfer created and wrote, handed over still open,
//     writers and deleters shut out: it is neither opened again nor read again. It must be
//     one plain file (no link, no reparse point, one name), its size and the SHA-256 taken
//     of its bytes as they arrived must be what the checked release statement announced,
//     and it is flushed to disk. A failed transfer, no file handed over, a short file:
//     released, deleted where possible, "download failed" (with the transfer's detail, if
//     any). A refused statement, a longer file, another digest, a link: deleted, "not
//     authentic". A flush that fails: "kept as UpdatedExe". Nothing is ended, replaced or
//     started then;
//  4. a read-only target: the "in use" dialog (InUseText) at once; a directory under Exe: the
//     "kept as UpdatedExe" dialog. Both files stay, nothing is ended;
//  5. every running copy of Exe is asked to terminate, then waited for (EncerrarProcesso,
//     update/running_copies.h); one still running after kCopiesEndLimit: the "in use"
//     dialog, both files stay;
//  6. the new file is renamed onto the target through its handle, replacing it in one step,
//     and the rename is flushed. A target in use is retried for up to kReplaceRetryLimit (a
//     copy just ended keeps its image locked a moment), then the "in use" dialog; any
//     other refusal gives the "kept as UpdatedExe" dialog. Both files stay whenever the
//     rename does not happen;
//  7. the new file is released, then the application is started in the application folder;
//  8. the end of the program is requested (on every path).
// There is never a moment without an Exe that was there before, nor a partial one: the only
// change to the target is the one rename, made after the new data was flushed.
// Once the end of the program has been requested (the window was closed), no installation
// starts; a file at the new-file path may then stay.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "update/aplicativo.h"
#include "update/clock.h"
#include "update/expected_file.h"
#include "update/retry.h"
#include "update/running_copies.h"
#include "update/signature_format.h"
#include "update/update_run.h"

class NewFile;

// How the worker's part ended.
enum class TransferResult {
  Failed,      // statement unreachable, or the transfer failed
  Rejected,    // statement not ours, for another application or version, not newer,
               // or more bytes arrived than it announces
  Completed,   // the statement passed and the transfer brought a whole body
  NothingDue,  // the answer and the statement did not agree when asked again: a publication
               // under way, which the next start finds done; nothing was downloaded
};
struct TransferOutcome {
  TransferResult result = TransferResult::Failed;
  ExpectedFile expected;          // meaningful when Completed
  std::unique_ptr<NewFile> file;  // the file the transfer wrote, still open; may be null
  std::wstring detail;            // what the user is told beyond a failed download
  bool stopped = false;           // the progress object stopped the transfer
};

// What a rename onto the target came to.
enum class RenameResult {
  Done,
  InUse,   // someone holds the target (or the system refused access): worth another try
  Failed,  // any other refusal
};

// What stands under the target's name, the name itself examined (a link is not followed).
enum class TargetState { Absent, File, ReadOnly, Directory };

// The downloaded file, open from its creation by the transfer until it is in place. Only
// readers may share it meanwhile, so nobody can write, rename or delete it; destroying the
// object releases it.
class NewFile {
 public:
  virtual ~NewFile() = default;
  // False for a link, a reparse point or a file with more than one name, or when that
  // cannot be told.
  virtual bool IsPlainFile() = 0;
  // Writes the file's data, or after the rename its new name, through to the disk.
  virtual bool Flush() = 0;
  virtual std::optional<uint64_t> Size() = 0;
  // Of the bytes as the transfer wrote them; nullopt when there is none.
  virtual std::optional<Sha256Digest> Sha256() = 0;
  // Gives this very file the name `target` in one step, replacing a file there.
  virtual RenameResult RenameOnto(const std::wstring& target) = 0;
};

// What the installation needs from the window and the system.
class InstallHost : public ProcessTable {
 public:
  virtual ~InstallHost() = default;
  virtual void SetStatus(const std::wstring& text) = 0;
  virtual void ProcessMessages() = 0;
  // The modal failure dialog: caption kFailureBoxCaption, error icon, one OK button, centred on
  // screen.
  virtual void ShowFailureDialog(const std::wstring& text) = 0;
  virtual void Terminate() = 0;
  // True once the end of the program has been requested.
  virtual bool EndRequested() = 0;

  // Removes the download's name itself, as the destination's clearing does (NameRemover):
  // nothing is followed, opened through or written through it, whatever stands there (a
  // link planted before the destination was cleared included). A name that cannot go stays.
  virtual void RemoveDownloadName(const std::wstring& path) = 0;
  virtual TargetState ExamineTarget(const std::wstring& path) = 0;
  virtual void StartApplication(const std::wstring& path, const std::wstring& workingDirectory) = 0;
};

// The box of a download that failed (DownloadFailedText), with the transfer's detail, when
// there is one, on a line of its own.
std::wstring DownloadFailedBoxText(const TAplicativo& app, const std::wstring& detail);

// Takes the outcome's file: it is released by the time this returns. The retries and the wait
// for the running copies read `clock`.
void InstallRelease(InstallHost& host, MonotonicClock& clock, const UpdateRun& run,
                    TransferOutcome outcome);
