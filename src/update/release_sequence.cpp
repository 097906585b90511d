#include "update/release_sequence.h"

#include <utility>

#include "base/errors.h"
#include "update/version.h"

namespace {

// The first bytes a patch is told from a whole executable by.
constexpr size_t kMagicBytes = 8;

// The file and the hash together: every byte written is hashed, and the count is kept.
class HashedWrite final : public ReleaseSink {
 public:
  HashedWrite(ReleaseSink& file, StreamHash& hash, uint64_t most)
      : file_(file), hash_(hash), most_(most) {}
  bool Write(const char* bytes, size_t size) override {
    // A patch that claims more than the statement announces never fills the disk.
    if (size > most_ - written_) return false;
    if (!file_.Write(bytes, size) || !hash_.Add(bytes, size)) return false;
    written_ += size;
    return true;
  }
  uint64_t written() const { return written_; }

 private:
  ReleaseSink& file_;
  StreamHash& hash_;
  const uint64_t most_;
  uint64_t written_ = 0;
};

// What arrives at the patch address: held in memory while it is a patch within its bound,
// passed to the file from the first bytes on when it is not.
class PatchOrWhole final : public ReleaseSink {
 public:
  PatchOrWhole(ReleaseSink& file, const ReleasePatcher& patcher, uint64_t newSize)
      : file_(file), patcher_(patcher), newSize_(newSize) {}

  bool Write(const char* bytes, size_t size) override {
    if (kind_ == Kind::Whole) return file_.Write(bytes, size);
    held_.append(bytes, size);
    if (kind_ == Kind::Unknown) {
      if (held_.size() < kMagicBytes) return true;
      Decide();
      if (kind_ == Kind::Whole) return PassHeld();
    }
    if (!patcher_.WithinBound(held_.size(), newSize_)) {
      overBound_ = true;
      return false;
    }
    return true;
  }

  // After a whole body: a body shorter than the magic is decided now.
  bool End() {
    if (kind_ != Kind::Unknown) return true;
    Decide();
    return kind_ == Kind::Patch || PassHeld();
  }
  bool IsPatch() const { return kind_ == Kind::Patch; }
  bool overBound() const { return overBound_; }
  const std::string& patch() const { return held_; }

 private:
  enum class Kind { Unknown, Patch, Whole };
  void Decide() {
    kind_ = patcher_.LooksLikePatch(std::string_view(held_).substr(0, kMagicBytes)) ? Kind::Patch
                                                                                    : Kind::Whole;
  }
  bool PassHeld() {
    const std::string held = std::move(held_);
    held_.clear();
    return held.empty() || file_.Write(held.data(), held.size());
  }

  ReleaseSink& file_;
  const ReleasePatcher& patcher_;
  const uint64_t newSize_;
  Kind kind_ = Kind::Unknown;
  std::string held_;
  bool overBound_ = false;
};

bool IsGone(const ReleaseDownload& download) {
  if (download.result != DownloadResult::Failed || !download.error) return false;
  try {
    std::rethrow_exception(download.error);
  } catch (const HttpProtocolError& error) {
    return error.statusCode() == 404 || error.statusCode() == 410;
  } catch (...) {
    return false;
  }
}

// A whole body that is exactly the statement's file.
bool IsRelease(const ReleaseDownload& download, const ExpectedFile& expected) {
  return download.result == DownloadResult::Completed && download.bytes == expected.size &&
         download.sha256 == expected.sha256;
}

// A fixed-name file that a statement published since may explain.
bool MaybeStale(const ReleaseDownload& download, const ExpectedFile& expected) {
  return download.result == DownloadResult::TooLarge ||
         (download.result == DownloadResult::Completed && !IsRelease(download, expected));
}

class Sequence {
 public:
  Sequence(ReleaseSequenceHost& host, const ReleasePatcher& patcher, MonotonicClock& clock,
           const ServerAddresses& addresses, std::wstring_view installedVersion,
           TransferOutcome& outcome, SequenceReport& report)
      : host_(host),
        patcher_(patcher),
        clock_(clock),
        addresses_(addresses),
        installedVersion_(installedVersion),
        outcome_(outcome),
        report_(report) {}

  void Run(std::wstring answer) {
    outcome_ = TransferOutcome{};  // Failed until something better is known
    std::optional<std::string> statement = host_.FetchStatement();
    if (!statement) return;
    StatementCheck check = host_.CheckStatement(*statement, answer);
    if (check.verdict == StatementVerdict::OtherVersion) {
      secondLookTaken_ = true;
      if (!SettleVersions(answer, statement, check)) {
        report_.secondLook = SecondLook::VersionsUnsettled;
        outcome_.result = TransferResult::NothingDue;
        return;
      }
      report_.secondLook = SecondLook::VersionsSettled;
    }
    report_.answer = answer;
    report_.statement = *statement;
    report_.check = check;
    if (check.verdict != StatementVerdict::Accepted) {
      outcome_.result = TransferResult::Rejected;
      return;
    }
    host_.Announced(check.expected);

    const InstalledFile installed = host_.ReadInstalled(kMaxInstalledBytes);
    std::optional<Sha256Digest> installedDigest;
    if (installed.state == InstalledState::Read) {
      installedDigest = HashOf(installed.bytes);
      report_.installedSha256 = installedDigest;
    }

    std::unique_ptr<ReleaseFileSeam> created = host_.CreateReleaseFile();
    if (!created) return;
    file_ = created.get();
    outcome_.file = std::move(created);

    ExpectedFile expected = check.expected;
    switch (installed.state) {
      case InstalledState::Absent: report_.patch = PatchState::NoInstalled; break;
      case InstalledState::Unreadable: report_.patch = PatchState::Unreadable; break;
      case InstalledState::TooLarge: report_.patch = PatchState::InstalledLarge; break;
      case InstalledState::Read:
        if (!installedDigest) {
          report_.patch = PatchState::Unreadable;
        } else if (*installedDigest == expected.sha256) {
          report_.patch = PatchState::Repair;
        } else if (TryPatch(installed.bytes, *installedDigest, expected)) {
          return;
        }
        break;
    }
    // From here on only the whole file; the patch's bytes, if any, go first.
    if (!Empty()) return;
    WholeFile(expected, *statement, answer);
  }

 private:
  // One more look at a publication half done: true when the answer and the statement agree
  // now, `answer`, `statement` and `check` then theirs.
  bool SettleVersions(std::wstring& answer, std::optional<std::string>& statement,
                      StatementCheck& check) {
    clock_.Pause(kSecondLookPause);
    const std::optional<std::wstring> again = host_.FetchVersionAnswer();
    if (!again || !AnswerDue(*again, installedVersion_)) return false;
    std::optional<std::string> fresh = host_.FetchStatement();
    if (!fresh) return false;
    const StatementCheck freshCheck = host_.CheckStatement(*fresh, *again);
    if (freshCheck.verdict == StatementVerdict::OtherVersion) return false;
    answer = *again;
    statement = std::move(fresh);
    check = freshCheck;
    return true;
  }

  std::optional<Sha256Digest> HashOf(const std::string& bytes) {
    const std::unique_ptr<StreamHash> hash = host_.NewHash();
    Sha256Digest digest{};
    if (!hash || !hash->Add(bytes.data(), bytes.size()) || !hash->Finish(digest)) {
      return std::nullopt;
    }
    return digest;
  }

  bool Empty() { return file_->Truncate(); }

  ReleaseDownload Fetch(const std::string& target, uint64_t size, ReleaseSink& sink) {
    const std::unique_ptr<StreamHash> hash = host_.NewHash();
    report_.target = target;
    ReleaseDownload download = host_.FetchRelease(target, size, sink, *hash);
    report_.bytesTransferred += download.bytes;
    return download;
  }

  // The patch address, once: true when it settled the run (a patch applied into the release,
  // or a whole executable there, taken as the download).
  bool TryPatch(const std::string& installed, const Sha256Digest& installedDigest,
                const ExpectedFile& expected) {
    const std::string target = PatchTarget(addresses_, installedDigest, expected.sha256);
    report_.patchTarget = target;
    PatchOrWhole sink(*file_, patcher_, expected.size);
    ReleaseDownload download = Fetch(target, expected.size, sink);
    if (download.result == DownloadResult::Completed && !sink.End()) {
      download.result = DownloadResult::Failed;
    }
    if (!sink.IsPatch() && download.result != DownloadResult::Failed) {
      // A whole executable is the download itself, from a name that never changes: it is
      // handed on whatever it is, as the content-addressed file would be.
      report_.patch = PatchState::WholeAtAddress;
      report_.source = ReleaseSource::PatchAddressWhole;
      Hand(download, expected);
      return true;
    }
    if (download.result == DownloadResult::Stopped) {
      report_.patch = PatchState::Unavailable;
      Hand(download, expected);  // the window said stop: no second transfer
      return true;
    }
    if (download.result != DownloadResult::Completed) {
      report_.patch = sink.overBound() ? PatchState::OverBound : PatchState::Unavailable;
      return false;
    }
    report_.patchBytes = sink.patch().size();
    if (!Empty()) return false;
    const std::unique_ptr<StreamHash> hash = host_.NewHash();
    HashedWrite out(*file_, *hash, expected.size);
    switch (patcher_.Apply(installed, sink.patch(), expected.size, out)) {
      case PatchApplied::Applied: break;
      case PatchApplied::Malformed: report_.patch = PatchState::Malformed; return false;
      case PatchApplied::WrongSize: report_.patch = PatchState::WrongSize; return false;
      case PatchApplied::OutputFailed: report_.patch = PatchState::OutputFailed; return false;
    }
    Sha256Digest digest{};
    if (out.written() != expected.size) {
      report_.patch = PatchState::WrongSize;
      return false;
    }
    if (!hash->Finish(digest) || digest != expected.sha256) {
      report_.patch = PatchState::WrongResult;
      return false;
    }
    report_.patch = PatchState::Used;
    report_.source = ReleaseSource::Patch;
    ReleaseDownload applied;
    applied.result = DownloadResult::Completed;
    applied.bytes = out.written();
    applied.sha256 = digest;
    Hand(applied, expected);
    return true;
  }

  // The whole file by its content-addressed name, then by the fixed one on a 404 or 410
  // there; nullopt when the file could not be emptied between the two.
  std::optional<ReleaseDownload> ByEitherName(const ExpectedFile& expected) {
    report_.source = ReleaseSource::ContentAddressed;
    ReleaseDownload download =
        Fetch(ContentAddressedTarget(addresses_, expected.sha256), expected.size, *file_);
    if (!IsGone(download)) return download;
    if (!Empty()) return std::nullopt;
    report_.source = ReleaseSource::FixedName;
    return Fetch(addresses_.releaseTarget, expected.size, *file_);
  }

  // The whole file; a stale fixed-name file may take the one second look.
  void WholeFile(ExpectedFile expected, const std::string& statement, const std::wstring& answer) {
    std::optional<ReleaseDownload> download = ByEitherName(expected);
    if (!download) return;
    if (report_.source == ReleaseSource::FixedName && MaybeStale(*download, expected) &&
        !secondLookTaken_) {
      secondLookTaken_ = true;
      const std::optional<StatementCheck> fresh = FreshStatement(statement, answer);
      if (fresh) {
        report_.secondLook = SecondLook::StatementChanged;
        expected = fresh->expected;
        if (!Empty()) return;
        download = ByEitherName(expected);
        if (!download) return;
      } else {
        report_.secondLook = SecondLook::StatementUnchanged;
      }
    }
    Hand(*download, expected);
  }

  // The statement asked for again: its check when it changed and passed.
  std::optional<StatementCheck> FreshStatement(const std::string& statement,
                                               const std::wstring& answer) {
    const std::optional<std::string> fresh = host_.FetchStatement();
    if (!fresh || *fresh == statement) return std::nullopt;
    const StatementCheck check = host_.CheckStatement(*fresh, answer);
    if (check.verdict != StatementVerdict::Accepted) return std::nullopt;
    report_.statement = *fresh;
    report_.check = check;
    host_.Announced(check.expected);
    return check;
  }

  // The file goes to the installation whatever came of it: it releases it, and deletes what
  // is not the release.
  void Hand(const ReleaseDownload& download, const ExpectedFile& expected) {
    report_.download = download;
    switch (download.result) {
      case DownloadResult::Completed:
        file_->Written(download.sha256);
        outcome_.expected = expected;
        outcome_.result = TransferResult::Completed;
        break;
      case DownloadResult::TooLarge: outcome_.result = TransferResult::Rejected; break;
      case DownloadResult::Stopped: outcome_.stopped = true; break;
      case DownloadResult::Failed: outcome_.detail = download.detail; break;
    }
  }

  ReleaseSequenceHost& host_;
  const ReleasePatcher& patcher_;
  MonotonicClock& clock_;
  const ServerAddresses& addresses_;
  const std::wstring_view installedVersion_;
  TransferOutcome& outcome_;
  SequenceReport& report_;
  ReleaseFileSeam* file_ = nullptr;  // owned by the outcome
  bool secondLookTaken_ = false;
};

}  // namespace

bool AnswerDue(std::wstring_view answer, std::wstring_view installedVersion) {
  if (installedVersion.empty()) return true;
  try {
    return CompararVersao(std::wstring(answer), std::wstring(installedVersion));
  } catch (const Error&) {
    return false;
  }
}

void RunReleaseSequence(ReleaseSequenceHost& host, const ReleasePatcher& patcher,
                        MonotonicClock& clock, const ServerAddresses& addresses,
                        std::wstring_view installedVersion, std::wstring answer,
                        TransferOutcome& outcome, SequenceReport* report) {
  SequenceReport unused;
  Sequence(host, patcher, clock, addresses, installedVersion, outcome, report ? *report : unused)
      .Run(std::move(answer));
}
