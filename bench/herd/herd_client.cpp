// Many updater clients at once, natively, as threads of one process: the updater's own core
// (the version query with its exact request and limits, the statement's fetch and check, the
// release's streamed transfer and its hash) with libcrypto in CNG's place, as tools/ builds it.
// Every load loop ends at its count or its deadline, whichever comes first.
//
//   herd_client versions  --server H:P --clients K --seconds S --requests N
//     K threads each repeat the version query until S seconds have passed or N queries were
//     made in all: answers a second, latency percentiles, errors.
//   herd_client downloads --server H:P --clients K --target PATH --size BYTES
//     K threads each fetch PATH once at the same moment (the release's transfer, size-bound):
//     completions, time to the last, the bytes and their hashes.
//   herd_client updates   --server H:P --clients K --keys PEM --installed V --seconds S
//                         --runs N [--interval-ms I] [--installed-file EXE] [--release EXE]...
//     K threads, each one PC with V installed (the bytes of EXE, when given), start the
//     updater up to N times each, every I ms (a random first offset within I), until S
//     seconds have passed. Each start is the updater's: the version answer, CompararVersao
//     against the installed version (not newer: no update due), then the core's release
//     sequence (update/release_sequence.h: the statement, a second look, the patch address,
//     the content-addressed name, the fixed name) with the updater's own patch applier. A start
//     that would install takes the statement's version and the file's digest as the PC's
//     installed executable for its later starts; its bytes, for the next patch, are those of
//     the --release file of that digest (the files are read once and shared by all PCs).
//
// One JSON object on stdout; a line on stderr and exit status 2 for a usage fault.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "openssl_crypto.h"
#include "posix_socket.h"
#include "release_check.h"
#include "update/aplicativo.h"
#include "update/bspatch.h"
#include "update/http_client.h"
#include "update/release_download.h"
#include "update/release_sequence.h"
#include "update/release_statement.h"
#include "update/server_addresses.h"
#include "update/signature_format.h"
#include "update/version.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string server;
  int clients = 64;
  double seconds = 10;
  long requests = 100000;
  int runs = 20;
  int intervalMs = 1000;
  std::vector<std::string> files;
  std::string installedFile;
  std::string keys;
  std::string installed = "1.0.0";
  std::string target;
  uint64_t size = 0;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "herd_client: %s\n", why.c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  if (argc < 2) Usage("usage: herd_client versions|downloads|updates --server HOST:PORT ...");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Usage(name + " needs a value");
    const std::string value = argv[++i];
    try {
      if (name == "--server")
        o.server = value;
      else if (name == "--clients")
        o.clients = std::stoi(value);
      else if (name == "--seconds")
        o.seconds = std::stod(value);
      else if (name == "--requests")
        o.requests = std::stol(value);
      else if (name == "--runs")
        o.runs = std::stoi(value);
      else if (name == "--interval-ms")
        o.intervalMs = std::stoi(value);
      else if (name == "--release")
        o.files.push_back(value);
      else if (name == "--installed-file")
        o.installedFile = value;
      else if (name == "--keys")
        o.keys = value;
      else if (name == "--installed")
        o.installed = value;
      else if (name == "--target")
        o.target = value;
      else if (name == "--size")
        o.size = std::stoull(value);
      else
        Usage("unknown option " + name);
    } catch (const std::logic_error&) {
      Usage(name + " takes a number, not " + value);
    }
  }
  if (o.server.empty()) Usage("--server is required");
  if (o.clients < 1 || o.clients > 4096) Usage("--clients must be 1..4096");
  if (o.seconds <= 0 || o.seconds > 600) Usage("--seconds must be within 0..600");
  if (o.requests < 1 || o.runs < 1 || o.intervalMs < 0) Usage("counts must be positive");
  return o;
}

// Milliseconds between two points, as a double.
double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The p-th percentile (nearest rank) of `values`, 0 for none.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonCounts(const std::map<std::string, long>& counts) {
  std::string out = "{";
  for (const auto& [name, count] : counts) {
    if (out.size() > 1) out += ", ";
    out += JsonText(name) + ": " + std::to_string(count);
  }
  return out + "}";
}

std::string LatencyJson(const std::vector<double>& ms) {
  std::ostringstream out;
  out << "{\"count\": " << ms.size() << ", \"p50_ms\": " << Percentile(ms, 50)
      << ", \"p99_ms\": " << Percentile(ms, 99)
      << ", \"max_ms\": " << (ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end())) << "}";
  return out.str();
}

// The kind of a failure, for the counts: a status code, a socket error number, or the
// client's own text.
std::string FailureKind(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const HttpProtocolError& e) {
    return "status " + std::to_string(e.statusCode());
  } catch (const SocketError& e) {
    return "socket " + std::to_string(e.winsockError());
  } catch (const Error& e) {
    return Utf8(e.message());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// All threads start at once (a herd), each its own PC.
class StartGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool open_ = false;
};

template <typename Work>
double RunThreads(int clients, Work work) {
  StartGate gate;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&gate, &work, i] {
      gate.Wait();
      work(i);
    });
  }
  const Clock::time_point start = Clock::now();
  gate.Open();
  for (std::thread& t : threads) t.join();
  return Ms(start, Clock::now()) / 1000.0;
}

const TAplicativo& Vesk() {
  const TAplicativo* app = FindSupportedApplication(L"VESK");
  if (!app) throw std::runtime_error("VESK is not in the updater's table");
  return *app;
}

// ---- versions -------------------------------------------------------------------------

int Versions(const Options& o) {
  const ServerAddresses addresses = UpdateServerAddresses(o.server, Vesk());
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
  std::atomic<long> left{o.requests};
  std::mutex mutex;
  std::vector<double> latencies;
  std::map<std::string, long> answers, errors;
  const double elapsed = RunThreads(o.clients, [&](int) {
    PosixConnector connector;
    std::vector<double> mine;
    std::map<std::string, long> myAnswers, myErrors;
    while (Clock::now() < deadline && left.fetch_sub(1) > 0) {
      const Clock::time_point at = Clock::now();
      try {
        const std::string answer =
            HttpGet(connector, addresses.server, addresses.versionQuery, kVersionQueryLimits);
        mine.push_back(Ms(at, Clock::now()));
        ++myAnswers[answer.substr(0, 32)];
      } catch (const Error&) {
        ++myErrors[FailureKind(std::current_exception())];
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
    for (const auto& [k, v] : myAnswers) answers[k] += v;
    for (const auto& [k, v] : myErrors) errors[k] += v;
  });
  long failed = 0;
  for (const auto& entry : errors) failed += entry.second;
  std::printf(
      "{\"mode\": \"versions\", \"clients\": %d, \"seconds\": %.3f, \"answers\": %zu, "
      "\"answers_per_second\": %.1f, \"latency\": %s, \"failed\": %ld, \"errors\": %s, "
      "\"bodies\": %s}\n",
      o.clients, elapsed, latencies.size(), static_cast<double>(latencies.size()) / elapsed,
      LatencyJson(latencies).c_str(), failed, JsonCounts(errors).c_str(),
      JsonCounts(answers).c_str());
  return 0;
}

// ---- downloads ------------------------------------------------------------------------

int Downloads(const Options& o) {
  if (o.target.empty() || o.size == 0) Usage("downloads needs --target and --size");
  const ServerAddress server = ParseServerAddress(o.server);
  std::mutex mutex;
  std::vector<double> times;
  std::map<std::string, long> outcomes;
  uint64_t bytes = 0;
  const double elapsed = RunThreads(o.clients, [&](int) {
    PosixConnector connector;
    const Clock::time_point at = Clock::now();
    const ReleaseDownload download =
        FetchRelease(connector, RedirectRule{server, {}}, o.target, o.size);
    const double ms = Ms(at, Clock::now());
    std::lock_guard<std::mutex> lock(mutex);
    bytes += download.bytes;
    if (download.result == DownloadResult::Completed && download.bytes == o.size) {
      times.push_back(ms);
      ++outcomes["sha256 " + Sha256Hex(download.sha256)];
    } else {
      ++outcomes["failed: " + FailureKind(download.error)];
    }
  });
  std::printf(
      "{\"mode\": \"downloads\", \"clients\": %d, \"seconds\": %.3f, \"completed\": %zu, "
      "\"bytes\": %llu, \"mib_per_second\": %.1f, \"time\": %s, \"outcomes\": %s}\n",
      o.clients, elapsed, times.size(), static_cast<unsigned long long>(bytes),
      static_cast<double>(bytes) / 1048576.0 / elapsed, LatencyJson(times).c_str(),
      JsonCounts(outcomes).c_str());
  return 0;
}

// ---- updates --------------------------------------------------------------------------

// What one PC has installed: the version it was given, then what each start installed.
struct Installed {
  std::wstring version;
  std::optional<Sha256Digest> sha256;
};

struct Tally {
  std::map<std::string, long> verdicts;   // would install / no update due / refused: ...
  std::map<std::string, long> delivered;  // whole copies taken, by the release's hash
  std::map<std::string, long> fetches;    // each release GET by address kind and outcome
  std::vector<double> versionMs;          // every version answer's latency
  std::vector<double> installMs;          // start to verdict, for starts that would install
  long secondLooks = 0;
  uint64_t releaseBytes = 0;  // body bytes of every release GET

  void Add(const Tally& other) {
    for (const auto& [k, v] : other.verdicts) verdicts[k] += v;
    for (const auto& [k, v] : other.delivered) delivered[k] += v;
    for (const auto& [k, v] : other.fetches) fetches[k] += v;
    versionMs.insert(versionMs.end(), other.versionMs.begin(), other.versionMs.end());
    installMs.insert(installMs.end(), other.installMs.begin(), other.installMs.end());
    secondLooks += other.secondLooks;
    releaseBytes += other.releaseBytes;
  }
};

// SHA-256 as the bytes arrive, libcrypto's in CNG's place.
class Hash final : public StreamHash {
 public:
  bool Add(const char* bytes, size_t size) override {
    stream_.Add(std::string_view(bytes, size));
    return true;
  }
  bool Finish(Sha256Digest& digest) override {
    digest = stream_.Finish();
    return true;
  }

 private:
  Sha256Stream stream_;
};

class Unwatched final : public ReleaseProgress {
 public:
  bool Report(uint64_t, uint64_t) override { return true; }
};

// The release file of one start: its bytes are counted, not kept (the PC's installed bytes
// come from the release files the run was given, by the digest installed).
class CountedFile final : public ReleaseFileSeam {
 public:
  bool Write(const char*, size_t size) override {
    size_ += size;
    return true;
  }
  bool Truncate() override {
    size_ = 0;
    digest_.reset();
    return true;
  }
  void Written(const Sha256Digest& digest) override { digest_ = digest; }
  bool IsPlainFile() override { return true; }
  bool Flush() override { return true; }
  std::optional<uint64_t> Size() override { return size_; }
  std::optional<Sha256Digest> Sha256() override { return digest_; }
  RenameResult RenameOnto(const std::wstring&) override { return RenameResult::Done; }

 private:
  uint64_t size_ = 0;
  std::optional<Sha256Digest> digest_;
};

// The executables a PC may have installed, by their digest: read once, shared by all.
using InstalledBytes = std::map<Sha256Digest, std::string>;

// One PC: the updater's own sequence (update/release_sequence.h) with its outside calls on
// real sockets, each counted.
class UpdaterClient final : public ReleaseSequenceHost {
 public:
  UpdaterClient(const ServerAddresses& addresses, const StatementSignatureChecker& checker,
                const InstalledBytes& files, Tally& tally)
      : addresses_(addresses), checker_(checker), files_(files), tally_(tally) {}

  // One start of the updater on this PC; the verdict's name.
  std::string Start(Installed& installed) {
    installed_ = &installed;
    const std::optional<std::wstring> answer = FetchVersionAnswer();
    if (!answer) return "refused: version query failed";
    try {
      if (!CompararVersao(*answer, installed.version)) return "no update due";
    } catch (const Error&) {
      return "refused: answer not comparable";
    }
    TransferOutcome outcome;
    SequenceReport report;
    RunReleaseSequence(*this, patcher_, SystemClock(), addresses_, installed.version, *answer,
                       outcome, &report);
    if (report.secondLook != SecondLook::None) ++tally_.secondLooks;
    if (report.patch != PatchState::NotTried) ++tally_.fetches[PatchName(report.patch)];
    switch (outcome.result) {
      case TransferResult::NothingDue: return "no update due (second look)";
      case TransferResult::Failed: return "refused: download failed";
      case TransferResult::Rejected: return "refused: " + Name(report.check.verdict);
      case TransferResult::Completed: break;
    }
    const std::optional<Sha256Digest> digest = outcome.file ? outcome.file->Sha256() : std::nullopt;
    const std::optional<uint64_t> size = outcome.file ? outcome.file->Size() : std::nullopt;
    // What the installation checks before the file takes the executable's place.
    if (!digest || *digest != outcome.expected.sha256 || size != outcome.expected.size) {
      return "refused: not authentic";
    }
    const std::optional<ReleaseStatement> named = DecodeReleaseStatement(report.statement);
    installed.version = VersionText(named->version);
    installed.sha256 = *digest;
    ++tally_.delivered[Sha256Hex(*digest)];
    return "would install";
  }

  std::optional<std::wstring> FetchVersionAnswer() override {
    const Clock::time_point at = Clock::now();
    try {
      std::wstring answer = WidenAscii(
          HttpGet(connector_, addresses_.server, addresses_.versionQuery, kVersionQueryLimits));
      tally_.versionMs.push_back(Ms(at, Clock::now()));
      return answer;
    } catch (const Error&) {
      ++tally_.fetches["version: " + FailureKind(std::current_exception())];
      return std::nullopt;
    }
  }

  // FetchSmallBody's rules (a 2xx body within the limits, else none), the failure counted.
  std::optional<std::string> FetchStatement() override {
    try {
      std::string body = HttpGet(connector_, addresses_.server, addresses_.statement,
                                 kSmallFetchLimits.WithMaxBody(kMaxStatementBytes));
      if (!body.empty()) return body;
      ++tally_.fetches["statement: empty"];
    } catch (const Error&) {
      ++tally_.fetches["statement: " + FailureKind(std::current_exception())];
    }
    return std::nullopt;
  }

  StatementCheck CheckStatement(std::string_view statement, std::wstring_view answer) override {
    return CheckReleaseStatement(statement, checker_, Vesk().Nome, answer, installed_->version,
                                 kNoInstalledFile);
  }

  ReleaseDownload FetchRelease(const std::string& target, uint64_t expectedSize, ReleaseSink& sink,
                               StreamHash& hash) override {
    Unwatched progress;
    const ReleaseDownload download =
        DownloadRelease(connector_, RedirectRule{addresses_.server, addresses_.redirectHosts},
                        target, expectedSize, sink, hash, progress);
    tally_.releaseBytes += download.bytes;
    const std::string kind = target.find("/delta/") != std::string::npos    ? "patch address"
                             : target.find("/sha256/") != std::string::npos ? "content-addressed"
                                                                            : "fixed name";
    const std::string outcome = download.result == DownloadResult::Completed ? "whole body"
                                : download.result == DownloadResult::TooLarge
                                    ? "too large"
                                    : FailureKind(download.error);
    ++tally_.fetches[kind + ": " + outcome];
    return download;
  }

  std::unique_ptr<StreamHash> NewHash() override { return std::make_unique<Hash>(); }

  InstalledFile ReadInstalled(uint64_t maxBytes) override {
    if (!installed_->sha256) return {InstalledState::Absent, {}};
    const auto found = files_.find(*installed_->sha256);
    if (found == files_.end()) return {InstalledState::Absent, {}};
    if (found->second.size() > maxBytes) return {InstalledState::TooLarge, {}};
    return {InstalledState::Read, found->second};
  }

  std::unique_ptr<ReleaseFileSeam> CreateReleaseFile() override {
    return std::make_unique<CountedFile>();
  }

 private:
  static std::string Name(StatementVerdict verdict) {
    switch (verdict) {
      case StatementVerdict::Accepted: return "accepted";
      case StatementVerdict::Malformed: return "statement malformed";
      case StatementVerdict::NotSigned: return "statement not signed";
      case StatementVerdict::OtherApplication: return "statement of another application";
      case StatementVerdict::OtherVersion: return "statement of another version";
      case StatementVerdict::NotNewer: return "statement not newer";
      case StatementVerdict::BelowFloor: return "statement below the floor";
      case StatementVerdict::FloorUnreadable: return "installed file unreadable";
    }
    return "statement refused";
  }

  static std::string PatchName(PatchState state) {
    switch (state) {
      case PatchState::NotTried: return "patch: not tried";
      case PatchState::NoInstalled: return "patch: nothing installed";
      case PatchState::Unreadable: return "patch: installed unreadable";
      case PatchState::InstalledLarge: return "patch: installed too large";
      case PatchState::Repair: return "patch: a repair";
      case PatchState::Used: return "patch: applied";
      case PatchState::WholeAtAddress: return "patch: whole executable at its address";
      case PatchState::Unavailable: return "patch: unavailable";
      case PatchState::OverBound: return "patch: over its bound";
      case PatchState::Malformed: return "patch: malformed";
      case PatchState::WrongSize: return "patch: wrong size";
      case PatchState::OutputFailed: return "patch: output failed";
      case PatchState::WrongResult: return "patch: wrong result";
    }
    return "patch: ?";
  }

  const ServerAddresses& addresses_;
  const StatementSignatureChecker& checker_;
  const InstalledBytes& files_;
  Tally& tally_;
  const ReleasePatcher& patcher_ = BsdiffPatcher();
  PosixConnector connector_;
  Installed* installed_ = nullptr;
};

int Updates(const Options& o) {
  if (o.keys.empty()) Usage("updates needs --keys");
  std::ifstream in(o.keys, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<std::vector<EcPoint>> keys = DecodePublicKeysPem(pem);
  if (!keys) Usage("no release public keys in " + o.keys);
  const OpenSslStatementChecker checker(*keys);
  const ServerAddresses addresses = UpdateServerAddresses(o.server, Vesk());
  InstalledBytes files;
  for (const std::string& path : o.files) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) Usage("cannot read " + path);
    files[Sha256Of(bytes)] = std::move(bytes);
  }
  std::optional<Sha256Digest> first;
  if (!o.installedFile.empty()) {
    std::ifstream file(o.installedFile, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    first = Sha256Of(bytes);
    files[*first] = std::move(bytes);
  }
  const Clock::time_point begin = Clock::now();
  const Clock::time_point deadline =
      begin + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
  std::mutex mutex;
  Tally total;
  std::map<std::pair<long, std::string>, long> perSecond;
  const double elapsed = RunThreads(o.clients, [&](int index) {
    Tally tally;
    std::map<std::pair<long, std::string>, long> mySeconds;
    UpdaterClient client(addresses, checker, files, tally);
    Installed installed{WidenAscii(o.installed), first};
    std::mt19937 random(static_cast<unsigned>(index) * 2654435761u + 1);
    Clock::time_point next =
        Clock::now() +
        std::chrono::milliseconds(
            o.intervalMs ? std::uniform_int_distribution<int>(0, o.intervalMs)(random) : 0);
    for (int run = 0; run < o.runs; ++run) {
      std::this_thread::sleep_until(next);
      const Clock::time_point at = Clock::now();
      if (at >= deadline) break;
      next = at + std::chrono::milliseconds(o.intervalMs);
      const std::string verdict = client.Start(installed);
      ++tally.verdicts[verdict];
      if (verdict == "would install") tally.installMs.push_back(Ms(at, Clock::now()));
      ++mySeconds[{static_cast<long>(Ms(begin, at) / 1000.0), verdict}];
    }
    std::lock_guard<std::mutex> lock(mutex);
    total.Add(tally);
    for (const auto& [k, v] : mySeconds) perSecond[k] += v;
  });
  std::string seconds = "[";
  for (const auto& [key, count] : perSecond) {
    if (seconds.size() > 1) seconds += ", ";
    seconds += "[" + std::to_string(key.first) + ", " + JsonText(key.second) + ", " +
               std::to_string(count) + "]";
  }
  seconds += "]";
  std::printf(
      "{\"mode\": \"updates\", \"clients\": %d, \"seconds\": %.3f, \"verdicts\": %s, "
      "\"delivered\": %s, \"fetches\": %s, \"second_looks\": %ld, \"release_bytes\": %llu, "
      "\"version_latency\": %s, \"install_time\": %s, \"per_second\": %s}\n",
      o.clients, elapsed, JsonCounts(total.verdicts).c_str(), JsonCounts(total.delivered).c_str(),
      JsonCounts(total.fetches).c_str(), total.secondLooks,
      static_cast<unsigned long long>(total.releaseBytes), LatencyJson(total.versionMs).c_str(),
      LatencyJson(total.installMs).c_str(), seconds.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  try {
    if (o.mode == "versions") return Versions(o);
    if (o.mode == "downloads") return Downloads(o);
    if (o.mode == "updates") return Updates(o);
  } catch (const Error& e) {
    std::fprintf(stderr, "herd_client: %s\n", Utf8(e.message()).c_str());
    return 2;
  }
  Usage("unknown mode " + o.mode);
}
