#pragma once
// The worker's sequence from the version answer to a release file handed to the installation:
// the decisions only, each outside call behind a seam (ReleaseSequenceHost, ReleasePatcher) so
// that the Windows worker and the release tools run the same order.
//
// The order:
//  1. the statement is fetched and checked against the answer. One naming another version
//     (StatementVerdict::OtherVersion) is a publication half done: after kSecondLookPause the
//     answer and then the statement are asked again; when they agree the run goes on with
//     them (the new answer still due by AnswerDue, the statement checked as before); when
//     they do not, or either cannot be fetched, the run ends as when no update is due
//     (TransferResult::NothingDue): nothing downloaded, no box. Any other refusal: Rejected;
//  2. the installed executable is read (at most kMaxInstalledBytes) and hashed; only on this
//     path, never when nothing is due;
//  3. the release file is created new (the host clears the destination first);
//  4. when the installed file was read and is not the release, the patch address
//     (PatchTarget) is asked once. Its first bytes decide: a patch (LooksLikePatch) is held in
//     memory within WithinBound and applied into the file, its output capped at the
//     statement's size, hashed as written, and kept only when it is the statement's size and
//     SHA-256; anything else is a whole executable, taken as the download itself, as from the
//     content-addressed name. Every other end there (an error status, a patch over its bound,
//     malformed, of the wrong result, a transfer cut short) empties the file and goes on to 5;
//  5. the whole file from ContentAddressedTarget; a 404 or 410 there sends the request once
//     to the fixed name (the file emptied first);
//  6. a whole file from the fixed name that is not the statement's (more bytes, fewer, or
//     another SHA-256) may be a publication under way: the statement is fetched once more;
//     a changed one that passes means one more try of 5 with it, the file emptied; an
//     unchanged one hands the file on as it is (the installation's "not authentic" or
//     "download failed" box). A content-addressed file that is not the statement's is handed
//     on at once.
// At most one second look (1 or 6) per run. The file, once created, is in the outcome from
// then on, so that an exception leaves it with the installation, which deletes what is not
// the release.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/clock.h"
#include "update/expected_file.h"
#include "update/installation.h"
#include "update/release_download.h"
#include "update/release_statement.h"
#include "update/server_addresses.h"

inline constexpr std::chrono::milliseconds kSecondLookPause{3000};
// An installed executable above this is not read (nor patched): the whole file is fetched.
inline constexpr uint64_t kMaxInstalledBytes = 256ull * 1024 * 1024;

// The file created new for the release, written through its one handle.
class ReleaseFileSeam : public NewFile, public ReleaseSink {
 public:
  // Back to zero bytes through the same handle, the next write at its start; never reopened.
  virtual bool Truncate() = 0;
  // The digest of the bytes written, once a transfer brought the whole release.
  virtual void Written(const Sha256Digest& digest) = 0;
};

enum class InstalledState {
  Read,        // bytes holds the whole file
  Absent,      // nothing under the name
  Unreadable,  // a link, a reparse point, a read that failed
  TooLarge,    // more than the ceiling it was read with
};
struct InstalledFile {
  InstalledState state = InstalledState::Absent;
  std::string bytes;
};

// Everything the sequence asks outside itself.
class ReleaseSequenceHost {
 public:
  virtual ~ReleaseSequenceHost() = default;
  // The version answer, decoded as the window decodes it; nullopt when none came.
  virtual std::optional<std::wstring> FetchVersionAnswer() = 0;
  // The statement's bytes; nullopt when it could not be fetched within its limits.
  virtual std::optional<std::string> FetchStatement() = 0;
  // CheckReleaseStatement with the run's application, installed version and floor.
  virtual StatementCheck CheckStatement(std::string_view statement, std::wstring_view answer) = 0;
  // One release transfer as DownloadRelease makes it, reporting progress to the window.
  virtual ReleaseDownload FetchRelease(const std::string& target, uint64_t expectedSize,
                                       ReleaseSink& sink, StreamHash& hash) = 0;
  virtual std::unique_ptr<StreamHash> NewHash() = 0;
  // The installed executable, through a handle, no link followed, at most `maxBytes`.
  virtual InstalledFile ReadInstalled(uint64_t maxBytes) = 0;
  // Clears the destination and creates the release file new; nullptr when either fails.
  virtual std::unique_ptr<ReleaseFileSeam> CreateReleaseFile() = 0;
  // A statement passed: the size every following transfer is bounded by.
  virtual void Announced(const ExpectedFile&) {}
};

enum class PatchApplied { Applied, Malformed, WrongSize, OutputFailed };

// The patch format's three questions (update/bspatch.h's applier in the program).
class ReleasePatcher {
 public:
  virtual ~ReleasePatcher() = default;
  virtual bool LooksLikePatch(std::string_view firstBytes) const = 0;
  virtual bool WithinBound(uint64_t patchSize, uint64_t newSize) const = 0;
  virtual PatchApplied Apply(std::string_view oldFile, std::string_view patch, uint64_t newSize,
                             ReleaseSink& out) const = 0;
};

// Where the bytes handed on came from.
enum class ReleaseSource { None, Patch, PatchAddressWhole, ContentAddressed, FixedName };

enum class SecondLook {
  None,
  VersionsSettled,     // the answer and the statement agreed when asked again
  VersionsUnsettled,   // they did not: nothing due
  StatementChanged,    // a stale fixed-name file, then a fresh statement
  StatementUnchanged,  // a stale fixed-name file, the statement the same
};

// Why no patch was used.
enum class PatchState {
  NotTried,        // no update got that far
  NoInstalled,     // nothing installed to patch
  Unreadable,      // installed file not readable
  InstalledLarge,  // installed file over kMaxInstalledBytes
  Repair,          // the installed file is the release
  Used,
  WholeAtAddress,  // the address answered with a whole executable
  Unavailable,     // the address answered with an error status, or the transfer failed
  OverBound,
  Malformed,
  WrongSize,
  OutputFailed,
  WrongResult,  // applied, but not the statement's SHA-256
};

// What the release tools tell the maker about a run; the worker reads only the outcome.
struct SequenceReport {
  std::wstring answer;    // the version answer the run went on with
  std::string statement;  // the statement it went on with
  StatementCheck check;   // that statement's check
  SecondLook secondLook = SecondLook::None;
  PatchState patch = PatchState::NotTried;
  uint64_t patchBytes = 0;  // the patch's size when one arrived
  std::string patchTarget;  // the patch address asked, if any
  ReleaseSource source = ReleaseSource::None;
  std::string target;             // the address of the last release transfer
  ReleaseDownload download;       // that transfer's own result
  uint64_t bytesTransferred = 0;  // body bytes of every release transfer of the run
  std::optional<Sha256Digest> installedSha256;
};

// True when `answer` is due for `installedVersion` as the window decides it (an empty one:
// always); an answer that cannot be compared is not due.
bool AnswerDue(std::wstring_view answer, std::wstring_view installedVersion);

// Runs the order above from the answer that started the update. `outcome` is written as the
// results are known; `report` may be null.
void RunReleaseSequence(ReleaseSequenceHost& host, const ReleasePatcher& patcher,
                        MonotonicClock& clock, const ServerAddresses& addresses,
                        std::wstring_view installedVersion, std::wstring answer,
                        TransferOutcome& outcome, SequenceReport* report = nullptr);
