// Tests of src/update/release_sequence.cpp.
// The worker's sequence on fakes: a server of scripted answers per address, statements that
// name a version and a file, the installed file, the release file and a toy patch format (a
// prefix of the old file and a tail), so that each row shows the requests made in order, what
// the file holds at the end and what the installation is handed.
#include "update/release_sequence.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fake_digest.h"
#include "update/aplicativo.h"

namespace {

using std::chrono::milliseconds;

// Digests a stream by keeping every byte it is given and taking FakeDigest of all of them at
// Finish. A download that arrives whole therefore gets FakeDigest of its body, the same value the
// Ca and Delta names and the fake statements are built from.
class FakeHash final : public StreamHash {
 public:
  // Never refuses a piece, so any early stop in FetchRelease comes from the sink.
  bool Add(const char* bytes, size_t size) override {
    hashed_.append(bytes, size);
    return true;
  }
  // FetchRelease calls this only for a body that arrived whole, so a cut response never gets a
  // digest from it.
  bool Finish(Sha256Digest& digest) override {
    digest = FakeDigest(hashed_);
    return true;
  }

 private:
  // Every byte added so far; it only grows, and NewHash makes a fresh FakeHash for each download.
  std::string hashed_;
};

// Every file below starts with these 64 bytes, which keeps the toy patches short. Patch(kOld,
// kNew) keeps the 64-byte prefix and carries only kNew's 28-byte tail, 39 bytes in all, within
// ToyPatcher's bound of 92 / 2 = 46 for kNew's 92 bytes.
const std::string kCommon = "MZ" + std::string(62, 'x');
// 75 bytes; the installed file in most rows, differing from every release right after the shared
// prefix.
const std::string kOld = kCommon + "1 installed";
const std::string kNew = kCommon + "the new release, version two";
// The same 92 bytes as kNew but other content, so it passes any size check and fails only on the
// digest. It shares kNew's first 89 bytes, which is the prefix length Patch(kOtherOld, kNew)
// records.
const std::string kOtherOld = kCommon + "the new release, version one";  // kNew's size
// 93 bytes, one more than kNew, so a statement naming it never accepts kNew's size.
const std::string kNewer = kCommon + "a newer release still, three!";
// 108 bytes that start with all of kNew, larger than any statement naming kNew's 92.
const std::string kLarger = kNew + ", rebuilt larger";

// The toy patch: "BSDIFF40", then "N|" and a tail: the old file's first N bytes, then the
// tail. "BSDIFF40*" repeats the old file without end; anything else is malformed.
std::string Patch(const std::string& from, const std::string& to) {
  // Counts the common prefix; the loop stops at the shorter string's end. For kOld against kNew it
  // stops at 64, where '1' meets 't'.
  size_t same = 0;
  while (same < from.size() && same < to.size() && from[same] == to[same]) ++same;
  // The count and '|' follow the magic directly, which is the body Apply parses.
  return "BSDIFF40" + std::to_string(same) + "|" + to.substr(same);
}

// Applies the toy format without checking the output's size or content, so output that is too
// long, too short or wrong reaches the sequence as it is.
class ToyPatcher final : public ReleasePatcher {
 public:
  bool LooksLikePatch(std::string_view first) const override {
    // substr clips to a shorter view, so a body under eight bytes, such as "MZ", is never taken
    // for a patch, and the sequence then treats it as a whole file.
    return first.substr(0, 8) == "BSDIFF40";
  }
  bool WithinBound(uint64_t patchSize, uint64_t newSize) const override {
    // Integer division. kNew's 92 bytes allow a patch of up to 46, so Patch(kOld, kNew) at 39
    // passes, while the same patch with 20 '!' appended, 59 bytes, is over the bound.
    return patchSize <= newSize / 2;
  }
  // The third argument is ignored. The result is Malformed, OutputFailed when the sink refuses a
  // write, or Applied.
  PatchApplied Apply(std::string_view old, std::string_view patch, uint64_t,
                     ReleaseSink& out) const override {
    const std::string_view body = patch.substr(8);
    // "*" writes the old file 100 times over, 7500 bytes for kOld. Only a sink that stops at the
    // statement's size ends it, as OutputFailed.
    if (body == "*") {
      for (int i = 0; i < 100; ++i) {
        if (!out.Write(old.data(), old.size())) return PatchApplied::OutputFailed;
      }
      return PatchApplied::Applied;
    }
    const size_t bar = body.find('|');
    // bar == 0 means there are no digits before '|'; a body with no '|' at all, like "!corrupt",
    // is Malformed as well.
    if (bar == std::string_view::npos || bar == 0) return PatchApplied::Malformed;
    size_t same = 0;
    // Reads the decimal prefix length; any non-digit is Malformed. A count past the old file is
    // clipped by substr: Patch(kOtherOld, kNew) says 89 against kOld's 75 bytes and yields 75 + 3
    // = 78 bytes rather than 92, hence WrongSize.
    for (char c : body.substr(0, bar)) {
      if (c < '0' || c > '9') return PatchApplied::Malformed;
      same = same * 10 + static_cast<size_t>(c - '0');
    }
    // Whatever it comes to is written, in pieces: the sequence's own limits are what show.
    const std::string output = std::string(old.substr(0, same)) + std::string(body.substr(bar + 1));
    // Pieces of at most seven bytes; the first refused write stops the output at once.
    for (size_t at = 0; at < output.size(); at += 7) {
      const std::string piece = output.substr(at, 7);
      if (!out.Write(piece.data(), piece.size())) return PatchApplied::OutputFailed;
    }
    return PatchApplied::Applied;
  }
};

// What the fake server sends for one address; an address missing from the map is answered as
// Response{404}.
struct Response {
  int status = 200;
  std::string body{};
  bool cut = false;  // the connection ends halfway through the body
};

// Release file held in memory. Writes append to a string, and Truncate logs "empty" into the
// host's log, so each row's request list shows where the sequence empties the file before another
// attempt.
class FakeFile final : public ReleaseFileSeam {
 public:
  // Keeps a reference to the host's log, which must outlive the file. In the test, the outcome
  // that ends up owning the file is declared after the host, so it is destroyed first.
  explicit FakeFile(std::vector<std::string>& log) : log_(log) {}
  bool Write(const char* bytes, size_t size) override {
    bytes_.append(bytes, size);
    return true;
  }
  bool Truncate() override {
    log_.push_back("empty");
    bytes_.clear();
    return true;
  }
  // Sha256 reports the digest the sequence passed in here, not one computed from bytes_. The
  // test's final digest check therefore shows that the sequence recorded the digest of the bytes
  // it actually wrote.
  void Written(const Sha256Digest& digest) override { digest_ = digest; }
  bool IsPlainFile() override { return true; }
  bool Flush() override { return true; }
  // The real byte count, so any size check made through the seam sees what was written.
  std::optional<uint64_t> Size() override { return bytes_.size(); }
  std::optional<Sha256Digest> Sha256() override { return digest_; }
  RenameResult RenameOnto(const std::wstring&) override { return RenameResult::Done; }
  // Lets the test compare the file's contents with the row's handed bytes.
  const std::string& bytes() const { return bytes_; }

 private:
  std::vector<std::string>& log_;
  std::string bytes_;
  // Empty until Written is called, then holds the last digest given.
  std::optional<Sha256Digest> digest_;
};

// One set of addresses for every row. Ca, Delta and kFixed are derived from it, so the server map
// is keyed by the same names the sequence requests.
const ServerAddresses kAddresses =
    UpdateServerAddresses("updates.example", TAplicativo{L"VESK", L"corvexa_vesk.exe", L"x"});
// The release's own address, named by the digest of its bytes, so a server entry at Ca(kNew)
// answers only a request for the release with kNew's digest.
std::string Ca(const std::string& release) {
  return ContentAddressedTarget(kAddresses, FakeDigest(release));
}
// Patch address from the installed file's digest to the release's; with kOld installed and "v2"
// accepted, the sequence requests Delta(kOld, kNew).
std::string Delta(const std::string& from, const std::string& to) {
  return PatchTarget(kAddresses, FakeDigest(from), FakeDigest(to));
}
// The address tied to no digest, which can serve any file; the rows with a stale file here are
// what drive the statement-based second look.
const std::string kFixed = kAddresses.releaseTarget;

// The statements the fake checker knows: each names a version and a file. "v2 again" is
// another statement of the same release (re-signed), so it differs in bytes; "v2 rebuilt" and
// "v2 larger" name other files under the same version.
struct Named {
  // Compared with the answer as exact text by CheckStatement.
  std::wstring version;
  // The file whose size and FakeDigest become an accepted statement's expected values.
  std::string release;
};
// A statement text not listed here, such as "unsigned", is refused by the fake checker with the
// default verdict.
const std::map<std::string, Named> kStatements = {
    {"v2", {L"2.0.0", kNew}},           {"v2 again", {L"2.0.0", kNew}},
    {"v2 rebuilt", {L"2.0.0", kNewer}}, {"v2 larger", {L"2.0.0", kLarger}},
    {"v3", {L"3.0.0", kNewer}},         {"v1", {L"1.0.0", kOld}},
};

// Records each step as a string in log, in the order the sequence takes it: "answer", "statement",
// "installed", "create", each requested address, and the file's "empty".
class FakeHost final : public ReleaseSequenceHost {
 public:
  std::deque<std::string> statements;  // one per fetch; "" is a failed fetch
  std::deque<std::wstring> answers;    // for the second look
  std::map<std::string, Response> server;
  // Returned by every ReadInstalled, whatever ceiling is asked for.
  InstalledFile installed{InstalledState::Read, kOld};
  std::vector<std::string> log;
  // The last file created, not owned here; the outcome owns it once the sequence hands it on.
  FakeFile* file = nullptr;

  // Each answer is used once; when none are left the fetch fails, which the "no answer the second
  // time" row relies on.
  std::optional<std::wstring> FetchVersionAnswer() override {
    log.push_back("answer");
    if (answers.empty()) return std::nullopt;
    std::wstring answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // Pops only while more than one entry remains, so the last entry answers every later fetch. With
  // {"v2"}, a second fetch sees "v2" again, which is how rows get an unchanged statement. An empty
  // entry fails that fetch.
  std::optional<std::string> FetchStatement() override {
    log.push_back("statement");
    if (statements.empty()) return std::nullopt;
    std::string statement = statements.front();
    if (statements.size() > 1) statements.pop_front();
    if (statement.empty()) return std::nullopt;
    return statement;
  }
  // Stands in for the signature and version checks: the statement text picks a Named entry, whose
  // version must equal the answer exactly. Against the first answer "2.0.0", "v3" comes back
  // OtherVersion, which starts the second look in the disagreement rows.
  StatementCheck CheckStatement(std::string_view statement, std::wstring_view answer) override {
    StatementCheck check;
    const auto named = kStatements.find(std::string(statement));
    if (named == kStatements.end()) return check;  // Malformed
    if (named->second.version != answer) {
      check.verdict = StatementVerdict::OtherVersion;
      return check;
    }
    check.verdict = StatementVerdict::Accepted;
    // For "v2" this is 92 bytes and FakeDigest(kNew).
    check.expected = {named->second.release.size(), FakeDigest(named->second.release)};
    return check;
  }
  // Serves the scripted Response in five-byte pieces into both the sink and the hash, counting the
  // bytes; the result stays at its default unless the body arrives whole.
  ReleaseDownload FetchRelease(const std::string& target, uint64_t expectedSize, ReleaseSink& sink,
                               StreamHash& hash) override {
    log.push_back(target);
    ReleaseDownload download;
    const auto found = server.find(target);
    const Response response = found == server.end() ? Response{404} : found->second;
    // Any status but 200, including the 404 for an unscripted address, becomes an
    // HttpProtocolError carrying that status. The rows tell the statuses apart: 404 and 410 lead
    // on to the fixed name, while 503 fails the download.
    if (response.status != 200) {
      download.error = std::make_exception_ptr(
          HttpProtocolError(L"HTTP/1.1 " + std::to_wstring(response.status), response.status));
      return download;
    }
    // Checked before any byte is written. Asked with kNew's 92 bytes as the expected size,
    // kLarger's 108 bytes come back TooLarge and the sink is untouched.
    if (response.body.size() > expectedSize) {
      download.result = DownloadResult::TooLarge;
      return download;
    }
    // A cut body stops at half its length, rounded down (46 of kNew's 92 bytes). The digest is
    // then never finished and the result is not Completed.
    const size_t end = response.cut ? response.body.size() / 2 : response.body.size();
    for (size_t at = 0; at < end; at += 5) {
      const std::string piece = response.body.substr(at, std::min<size_t>(5, end - at));
      // A refusing sink or hash ends the download early, with the bytes counted so far and no
      // result set.
      if (!sink.Write(piece.data(), piece.size()) || !hash.Add(piece.data(), piece.size())) {
        return download;
      }
      download.bytes += piece.size();
    }
    if (response.cut) return download;
    // Only a body received whole reaches Finish, so a Completed result always comes with its
    // digest.
    hash.Finish(download.sha256);
    download.result = DownloadResult::Completed;
    return download;
  }
  // A new hash per call, so no download sees bytes of an earlier one.
  std::unique_ptr<StreamHash> NewHash() override { return std::make_unique<FakeHash>(); }
  // Ignores the ceiling; a row sets TooLarge itself to show that case.
  InstalledFile ReadInstalled(uint64_t) override {
    log.push_back("installed");
    return installed;
  }
  // Keeps a raw pointer to the file it hands over, so the test can read its bytes afterwards and
  // compare it with outcome.file.
  std::unique_ptr<ReleaseFileSeam> CreateReleaseFile() override {
    log.push_back("create");
    auto created = std::make_unique<FakeFile>(log);
    file = created.get();
    return created;
  }
};

// One scenario. The fields after patch have defaults, so most rows stop at the patch state.
struct Row {
  const char* name;
  // Loaded into FakeHost::statements in order; the last one repeats for any further fetch.
  std::vector<std::string> statements;
  // Scripted responses by address; any address not listed gets a 404.
  std::map<std::string, Response> server;
  std::vector<std::string> requests;  // after the first statement's fetch
  TransferResult result;
  std::string handed;  // the file's bytes at the end
  ReleaseSource source;
  PatchState patch;
  SecondLook look = SecondLook::None;
  // What ReadInstalled returns: kOld, read, unless the row sets otherwise.
  InstalledFile installed{InstalledState::Read, kOld};
  // Answers for the second look only; the first answer is the one the test passes to the sequence.
  std::vector<std::wstring> answers = {};
};

// The first answer is always "2.0.0"; the expected size and digest in the outcome are those of
// the statement the run ended with.
const std::vector<Row> kRows = {
    {"content-addressed name serves the release",
     {"v2"},
     {{Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::Unavailable},
    {"404 at the content-addressed name: the fixed name once",
     {"v2"},
     {{Ca(kNew), {404}}, {kFixed, {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew), "empty", kFixed},
     TransferResult::Completed,
     kNew,
     ReleaseSource::FixedName,
     PatchState::Unavailable},
    {"410 there too",
     {"v2"},
     {{Ca(kNew), {410}}, {kFixed, {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew), "empty", kFixed},
     TransferResult::Completed,
     kNew,
     ReleaseSource::FixedName,
     PatchState::Unavailable},
    {"another failure at the content-addressed name is the download's",
     {"v2"},
     {{Ca(kNew), {503}}, {kFixed, {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew)},
     TransferResult::Failed,
     "",
     ReleaseSource::ContentAddressed,
     PatchState::Unavailable},
    {"a content-addressed file that is not the statement's: handed on, no second look",
     {"v2", "v3"},
     {{Ca(kNew), {200, kOtherOld}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew)},
     TransferResult::Completed,
     kOtherOld,
     ReleaseSource::ContentAddressed,
     PatchState::Unavailable},
    {"stale fixed name, changed statement: one more try from its content-addressed name",
     {"v2", "v2 rebuilt"},
     {{Ca(kNew), {404}}, {kFixed, {200, kNewer}}, {Ca(kNewer), {200, kNewer}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew), "empty", kFixed, "statement",
      "empty", Ca(kNewer)},
     TransferResult::Completed,
     kNewer,
     ReleaseSource::ContentAddressed,
     PatchState::Unavailable,
     SecondLook::StatementChanged},
    {"stale fixed name, changed statement, served at the fixed name only",
     {"v2", "v2 rebuilt"},
     {{Ca(kNew), {404}}, {kFixed, {200, kNewer}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew), "empty", kFixed, "statement",
      "empty", Ca(kNewer), "empty", kFixed},
     TransferResult::Completed,
     kNewer,
     ReleaseSource::FixedName,
     PatchState::Unavailable,
     SecondLook::StatementChanged},
    {"fixed name larger than the statement's, then the statement of that larger file",
     {"v2", "v2 larger"},
     {{Ca(kNew), {404}}, {kFixed, {200, kLarger}}, {Ca(kLarger), {200, kLarger}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew), "empty", kFixed, "statement",
      "empty", Ca(kLarger)},
     TransferResult::Completed,
     kLarger,
     ReleaseSource::ContentAddressed,
     PatchState::Unavailable,
     SecondLook::StatementChanged},
    {"stale fixed name, unchanged statement: handed on for the box",
     {"v2"},
     {{Ca(kNew), {404}}, {kFixed, {200, kOtherOld}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew), "empty", kFixed, "statement"},
     TransferResult::Completed,
     kOtherOld,
     ReleaseSource::FixedName,
     PatchState::Unavailable,
     SecondLook::StatementUnchanged},
    {"stale fixed name larger than announced, unchanged statement: refused",
     {"v2"},
     {{Ca(kNew), {404}}, {kFixed, {200, kLarger}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew), "empty", kFixed, "statement"},
     TransferResult::Rejected,
     "",
     ReleaseSource::FixedName,
     PatchState::Unavailable,
     SecondLook::StatementUnchanged},
    {"stale fixed name, a changed statement that does not pass: as unchanged",
     {"v2", "v3"},
     {{Ca(kNew), {404}}, {kFixed, {200, kOtherOld}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew), "empty", kFixed, "statement"},
     TransferResult::Completed,
     kOtherOld,
     ReleaseSource::FixedName,
     PatchState::Unavailable,
     SecondLook::StatementUnchanged},
    {"stale twice: the second try is the last, no third statement",
     {"v2", "v2 rebuilt", "v2 again"},
     {{Ca(kNew), {404}}, {kFixed, {200, kOtherOld}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew), "empty", kFixed, "statement",
      "empty", Ca(kNewer), "empty", kFixed},
     TransferResult::Completed,
     kOtherOld,
     ReleaseSource::FixedName,
     PatchState::Unavailable,
     SecondLook::StatementChanged},
    {"patch applied into the file",
     {"v2"},
     {{Delta(kOld, kNew), {200, Patch(kOld, kNew)}}},
     {"installed", "create", Delta(kOld, kNew), "empty"},
     TransferResult::Completed,
     kNew,
     ReleaseSource::Patch,
     PatchState::Used},
    {"corrupt patch: the whole file, no box",
     {"v2"},
     {{Delta(kOld, kNew), {200, "BSDIFF40!corrupt"}}, {Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::Malformed},
    {"patch made for another installed file: its result is not the release's size",
     {"v2"},
     {{Delta(kOld, kNew), {200, Patch(kOtherOld, kNew)}}, {Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::WrongSize},
    {"patch producing the statement's size but other bytes",
     {"v2"},
     {{Delta(kOld, kNew), {200, Patch(kOld, kOtherOld)}}, {Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::WrongResult},
    {"patch whose output runs past the statement's size is cut off there",
     {"v2"},
     {{Delta(kOld, kNew), {200, "BSDIFF40*"}}, {Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::OutputFailed},
    {"patch producing fewer bytes than the statement's",
     {"v2"},
     {{Delta(kOld, kNew), {200, Patch(kOld, kNew.substr(0, 70))}}, {Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::WrongSize},
    {"patch over its bound is not read further",
     {"v2"},
     {{Delta(kOld, kNew), {200, Patch(kOld, kNew) + std::string(20, '!')}},
      {Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::OverBound},
    {"patch cut short",
     {"v2"},
     {{Delta(kOld, kNew), {200, Patch(kOld, kNew), true}}, {Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::Unavailable},
    {"whole executable at the patch address is the download",
     {"v2"},
     {{Delta(kOld, kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::PatchAddressWhole,
     PatchState::WholeAtAddress},
    {"whole executable at the patch address that is not the release: handed on",
     {"v2"},
     {{Delta(kOld, kNew), {200, kOtherOld}}, {Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew)},
     TransferResult::Completed,
     kOtherOld,
     ReleaseSource::PatchAddressWhole,
     PatchState::WholeAtAddress},
    {"a body shorter than the magic at the patch address is a whole file too",
     {"v2"},
     {{Delta(kOld, kNew), {200, "MZ"}}},
     {"installed", "create", Delta(kOld, kNew)},
     TransferResult::Completed,
     "MZ",
     ReleaseSource::PatchAddressWhole,
     PatchState::WholeAtAddress},
    {"whole executable at the patch address cut short: the whole file",
     {"v2"},
     {{Delta(kOld, kNew), {200, kNew, true}}, {Ca(kNew), {200, kNew}}},
     {"installed", "create", Delta(kOld, kNew), "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::Unavailable},
    {"repair: no patch request",
     {"v2"},
     {{Ca(kNew), {200, kNew}}},
     {"installed", "create", "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::Repair,
     SecondLook::None,
     {InstalledState::Read, kNew}},
    {"installed file unreadable: the whole file",
     {"v2"},
     {{Ca(kNew), {200, kNew}}},
     {"installed", "create", "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::Unreadable,
     SecondLook::None,
     {InstalledState::Unreadable, ""}},
    {"installed file over the ceiling: the whole file",
     {"v2"},
     {{Ca(kNew), {200, kNew}}},
     {"installed", "create", "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::InstalledLarge,
     SecondLook::None,
     {InstalledState::TooLarge, ""}},
    {"nothing installed: the whole file",
     {"v2"},
     {{Ca(kNew), {200, kNew}}},
     {"installed", "create", "empty", Ca(kNew)},
     TransferResult::Completed,
     kNew,
     ReleaseSource::ContentAddressed,
     PatchState::NoInstalled,
     SecondLook::None,
     {InstalledState::Absent, ""}},
    {"disagreement settled: on with the new answer and statement",
     {"v3", "v3"},
     {{Ca(kNewer), {200, kNewer}}},
     {"answer", "statement", "installed", "create", Delta(kOld, kNewer), "empty", Ca(kNewer)},
     TransferResult::Completed,
     kNewer,
     ReleaseSource::ContentAddressed,
     PatchState::Unavailable,
     SecondLook::VersionsSettled,
     {InstalledState::Read, kOld},
     {L"3.0.0"}},
    {"disagreement not settled: nothing due, nothing read or downloaded",
     {"v3", "v3"},
     {},
     {"answer", "statement"},
     TransferResult::NothingDue,
     "",
     ReleaseSource::None,
     PatchState::NotTried,
     SecondLook::VersionsUnsettled,
     {InstalledState::Read, kOld},
     {L"2.0.0"}},
    {"disagreement, no answer the second time: nothing due",
     {"v3"},
     {},
     {"answer"},
     TransferResult::NothingDue,
     "",
     ReleaseSource::None,
     PatchState::NotTried,
     SecondLook::VersionsUnsettled},
    {"disagreement, statement gone the second time: nothing due",
     {"v3", ""},
     {},
     {"answer", "statement"},
     TransferResult::NothingDue,
     "",
     ReleaseSource::None,
     PatchState::NotTried,
     SecondLook::VersionsUnsettled,
     {InstalledState::Read, kOld},
     {L"3.0.0"}},
    {"disagreement settled, then a stale fixed name: no second look left",
     {"v3", "v3", "v2"},
     {{Ca(kNewer), {404}}, {kFixed, {200, kNew}}},
     {"answer", "statement", "installed", "create", Delta(kOld, kNewer), "empty", Ca(kNewer),
      "empty", kFixed},
     TransferResult::Completed,
     kNew,
     ReleaseSource::FixedName,
     PatchState::Unavailable,
     SecondLook::VersionsSettled,
     {InstalledState::Read, kOld},
     {L"3.0.0"}},
    {"a refused statement reads nothing installed",
     {"unsigned"},
     {},
     {},
     TransferResult::Rejected,
     "",
     ReleaseSource::None,
     PatchState::NotTried},
    {"no statement",
     {""},
     {},
     {},
     TransferResult::Failed,
     "",
     ReleaseSource::None,
     PatchState::NotTried},
};

TEST(ReleaseSequence, Scenarios) {
  // Each row is copied and gets a new host, patcher and clock, so no row sees another's state.
  for (Row row : kRows) {
    SCOPED_TRACE(row.name);
    FakeHost host;
    // The row's lists go into the deques in order, front fetched first.
    host.statements.assign(row.statements.begin(), row.statements.end());
    host.answers.assign(row.answers.begin(), row.answers.end());
    host.server = row.server;
    host.installed = row.installed;
    const ToyPatcher patcher;
    FakeClock clock;
    TransferOutcome outcome;
    SequenceReport report;
    // No installed version and a first answer of "2.0.0"; the report records the source, the patch
    // state and the second look.
    RunReleaseSequence(host, patcher, clock, kAddresses, L"", L"2.0.0", outcome, &report);

    // Every run starts with one statement fetch before anything in the row's list, so the row
    // lists begin after it.
    std::vector<std::string> expected = {"statement"};
    expected.insert(expected.end(), row.requests.begin(), row.requests.end());
    EXPECT_EQ(host.log, expected);
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(report.source, row.source);
    EXPECT_EQ(report.patch, row.patch);
    EXPECT_EQ(report.secondLook, row.look);
    // The clock pauses only when the versions disagreed and were asked again, and then by exactly
    // kSecondLookPause; a second look about the statement does not pause.
    const bool looked =
        row.look == SecondLook::VersionsSettled || row.look == SecondLook::VersionsUnsettled;
    EXPECT_EQ(clock.Paused(), looked ? kSecondLookPause : milliseconds(0));
    // A created file must hold exactly the handed bytes and be the one the outcome owns. Without a
    // file, the row must expect nothing handed and the outcome must hold no file.
    if (host.file) {
      EXPECT_EQ(host.file->bytes(), row.handed);
      EXPECT_EQ(outcome.file.get(), host.file);
    } else {
      EXPECT_EQ(row.handed, "");
      EXPECT_FALSE(outcome.file);
    }
    // Every Completed row creates a file, so outcome.file can be dereferenced below.
    if (row.result == TransferResult::Completed) {
      // The installation is handed the digest of the bytes in the file, to compare with the
      // statement the run ended with.
      EXPECT_EQ(outcome.file->Sha256(), FakeDigest(row.handed));
    }
  }
}

// A second answer that is not due for the installed version ends the run as the window would
// have: silently, nothing read.
TEST(ReleaseSequence, SettledAnswerMustStillBeDue) {
  // One answer older than the installed "1.5.0" and one that does not parse as a version.
  for (const wchar_t* again : {L"1.0.0", L"not a version"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(again)));
    FakeHost host;
    // "v3" disagrees with the first answer "2.0.0", so the sequence asks for the version again;
    // "v1" is never fetched.
    host.statements = {"v3", "v1"};
    host.answers = {again};
    const ToyPatcher patcher;
    FakeClock clock;
    TransferOutcome outcome;
    // An installed version of "1.5.0" this time, and no report.
    RunReleaseSequence(host, patcher, clock, kAddresses, L"1.5.0", L"2.0.0", outcome);
    // Only the first statement and the second answer: no second statement, no installed file read,
    // no file created.
    EXPECT_EQ(host.log, (std::vector<std::string>{"statement", "answer"}));
    EXPECT_EQ(outcome.result, TransferResult::NothingDue);
    EXPECT_FALSE(outcome.file);
  }
}

}  // namespace
