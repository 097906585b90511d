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
//                         --runs N [--interval-ms I] [--second-look-ms L] [--no-patches]
//     K threads, each one PC, start the updater up to N times each, every I ms (a random
//     first offset within I), until S seconds have passed. Each start follows the updater's
//     order (below); a start that would install takes the statement's version and hash as
//     the PC's installed executable for its later starts.
//
// One JSON object on stdout; a line on stderr and exit status 2 for a usage fault.
//
// The order of one start: the version answer; CompararVersao against the installed version
// (not newer: no update due); the statement, checked against the answer; when it names another
// version, one second look after a pause (the answer and the statement again: agreeing, go on
// with them; not, the start ends as when no update is due); with an installed executable that
// is not the release, the patch address first (a whole executable there is taken as the whole
// download; a patch is not applied here, so it counts and the whole file follows); then the
// content-addressed name, a 404 or 410 there sending the start to the fixed name once; a whole
// file from the fixed name that is not the statement's asks for the statement once more
// (changed: one more try with it; unchanged: refused as not authentic).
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
#include "update/http_client.h"
#include "update/release_download.h"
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
  int secondLookMs = 3000;
  bool patches = true;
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
    if (name == "--no-patches") {
      o.patches = false;
      continue;
    }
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
      else if (name == "--second-look-ms")
        o.secondLookMs = std::stoi(value);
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
  if (o.requests < 1 || o.runs < 1 || o.intervalMs < 0 || o.secondLookMs < 0)
    Usage("counts must be positive");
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
    const ReleaseDownload download = FetchRelease(connector, server, o.target, o.size);
    const double ms = Ms(at, Clock::now());
    std::lock_guard<std::mutex> lock(mutex);
    bytes += download.bytes;
    if (download.result == DownloadResult::Completed && download.bytes == o.size) {
      times.push_back(ms);
      ++outcomes["sha256 " + HexDigest(download.sha256)];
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

class UpdaterClient {
 public:
  UpdaterClient(const Options& o, const ServerAddresses& addresses,
                const StatementSignatureChecker& checker, Tally& tally)
      : o_(o), addresses_(addresses), checker_(checker), tally_(tally) {}

  // One start of the updater on this PC; the verdict's name.
  std::string Start(Installed& installed) {
    std::wstring answer;
    if (!Ask(answer)) return "refused: version query failed";
    try {
      if (!CompararVersao(answer, installed.version)) return "no update due";
    } catch (const Error&) {
      return "refused: answer not comparable";
    }
    std::string statement;
    if (!Fetch(statement)) return "refused: statement not fetched";
    StatementCheck check = Check(statement, answer, installed);
    if (check.verdict == StatementVerdict::OtherVersion) {
      ++tally_.secondLooks;
      std::this_thread::sleep_for(std::chrono::milliseconds(o_.secondLookMs));
      if (!Ask(answer)) return "refused: version query failed";
      try {
        if (!CompararVersao(answer, installed.version)) return "no update due (second look)";
      } catch (const Error&) {
        return "refused: answer not comparable";
      }
      if (!Fetch(statement)) return "refused: statement not fetched";
      check = Check(statement, answer, installed);
      if (check.verdict == StatementVerdict::OtherVersion) return "no update due (second look)";
    }
    if (check.verdict != StatementVerdict::Accepted) return "refused: " + Name(check.verdict);
    const std::optional<std::string> whole = Transfer(statement, check, installed);
    if (whole) return *whole;
    const ReleaseStatement decoded = *DecodeReleaseStatement(statement);
    installed.version = VersionText(decoded.version);
    installed.sha256 = decoded.sha256;
    ++tally_.delivered[HexDigest(decoded.sha256)];
    return "would install";
  }

 private:
  bool Ask(std::wstring& answer) {
    const Clock::time_point at = Clock::now();
    try {
      answer = WidenAscii(
          HttpGet(connector_, addresses_.server, addresses_.versionQuery, kVersionQueryLimits));
      tally_.versionMs.push_back(Ms(at, Clock::now()));
      return true;
    } catch (const Error&) {
      ++tally_.fetches["version: " + FailureKind(std::current_exception())];
      return false;
    }
  }

  bool Fetch(std::string& statement) {
    const std::optional<std::string> body =
        FetchSmallBody(connector_, addresses_.server, addresses_.statement,
                       kSmallFetchLimits.WithMaxBody(kMaxStatementBytes));
    if (!body || body->empty()) return false;
    statement = *body;
    return true;
  }

  StatementCheck Check(const std::string& statement, const std::wstring& answer,
                       const Installed& installed) {
    return CheckReleaseStatement(statement, checker_, Vesk().Nome, answer, installed.version,
                                 std::nullopt);
  }

  static std::string Name(StatementVerdict verdict) {
    switch (verdict) {
      case StatementVerdict::Accepted: return "accepted";
      case StatementVerdict::Malformed: return "statement malformed";
      case StatementVerdict::NotSigned: return "statement not signed";
      case StatementVerdict::OtherApplication: return "statement of another application";
      case StatementVerdict::OtherVersion: return "statement of another version";
      case StatementVerdict::NotNewer: return "statement not newer";
      case StatementVerdict::BelowFloor: return "statement below the floor";
    }
    return "statement refused";
  }

  static bool Is(const ReleaseDownload& download, const ExpectedFile& expected) {
    return download.result == DownloadResult::Completed && download.bytes == expected.size &&
           download.sha256 == expected.sha256;
  }

  // One GET of a release address (the check-release transfer: the worker's own, hashed as the
  // bytes arrive), counted by the address's kind and its outcome.
  ReleaseDownload Get(const std::string& kind, const std::string& target,
                      const ExpectedFile& expected) {
    const ReleaseDownload download =
        FetchRelease(connector_, addresses_.server, target, expected.size);
    tally_.releaseBytes += download.bytes;
    std::string outcome = Is(download, expected)                         ? "the release"
                          : download.result == DownloadResult::Completed ? "other bytes"
                          : download.result == DownloadResult::TooLarge
                              ? "too large"
                              : FailureKind(download.error);
    ++tally_.fetches[kind + ": " + outcome];
    return download;
  }

  static bool NotThere(const ReleaseDownload& download) {
    if (download.result != DownloadResult::Failed || !download.error) return false;
    try {
      std::rethrow_exception(download.error);
    } catch (const HttpProtocolError& e) {
      return e.statusCode() == 404 || e.statusCode() == 410;
    } catch (...) {
      return false;
    }
  }

  // The release's transfer in the updater's order; nullopt when the statement's file came,
  // else the verdict that ended the start.
  std::optional<std::string> Transfer(std::string& statement, StatementCheck& check,
                                      const Installed& installed) {
    const std::string hex = HexDigest(check.expected.sha256);
    if (o_.patches && installed.sha256 && *installed.sha256 != check.expected.sha256) {
      const ReleaseDownload patch = Get(
          "patch", "/atualizacoes/delta/" + HexDigest(*installed.sha256) + "-" + hex + ".bsdiff",
          check.expected);
      // A whole executable there is the download. A patch is not applied here: like any
      // other answer that is not the release, it sends the start to the whole file.
      if (Is(patch, check.expected)) return std::nullopt;
    }
    ReleaseDownload download =
        Get("content-addressed", "/atualizacoes/sha256/" + hex + ".exe", check.expected);
    if (Is(download, check.expected)) return std::nullopt;
    if (!NotThere(download)) {
      return download.result == DownloadResult::Completed ? "refused: not authentic"
                                                          : "refused: download failed";
    }
    download = Get("fixed name", addresses_.releaseTarget, check.expected);
    if (Is(download, check.expected)) return std::nullopt;
    if (download.result != DownloadResult::Completed) return "refused: download failed";
    // Not the statement's file: the statement once more, which may have changed meanwhile.
    std::string again;
    if (!Fetch(again)) return "refused: statement not fetched";
    if (again == statement) return "refused: not authentic";
    const std::optional<ReleaseStatement> named = DecodeReleaseStatement(again);
    if (!named) return "refused: " + Name(StatementVerdict::Malformed);
    check = Check(again, VersionText(named->version), installed);
    if (check.verdict != StatementVerdict::Accepted) return "refused: " + Name(check.verdict);
    statement = again;
    download = Get("fixed name", addresses_.releaseTarget, check.expected);
    if (Is(download, check.expected)) return std::nullopt;
    return download.result == DownloadResult::Completed ? "refused: not authentic"
                                                        : "refused: download failed";
  }

  const Options& o_;
  const ServerAddresses& addresses_;
  const StatementSignatureChecker& checker_;
  Tally& tally_;
  PosixConnector connector_;
};

int Updates(const Options& o) {
  if (o.keys.empty()) Usage("updates needs --keys");
  std::ifstream in(o.keys, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<std::vector<EcPoint>> keys = DecodePublicKeysPem(pem);
  if (!keys) Usage("no release public keys in " + o.keys);
  const OpenSslStatementChecker checker(*keys);
  const ServerAddresses addresses = UpdateServerAddresses(o.server, Vesk());
  const Clock::time_point begin = Clock::now();
  const Clock::time_point deadline =
      begin + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
  std::mutex mutex;
  Tally total;
  std::map<std::pair<long, std::string>, long> perSecond;
  const double elapsed = RunThreads(o.clients, [&](int index) {
    Tally tally;
    std::map<std::pair<long, std::string>, long> mySeconds;
    UpdaterClient client(o, addresses, checker, tally);
    Installed installed{WidenAscii(o.installed), std::nullopt};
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
