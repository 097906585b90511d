// The native program behind the release scripts (tools/release/release-tool.sh builds it):
//
//   vesk_release statement [--keys FILE] [--version A.B.C] STATEMENT
//       STATEMENT decodes as the updater decodes it, names VESK (and A.B.C), and, with
//       --keys, is signed by a key of FILE, a release public key file the configure step
//       would accept. Prints "version V", "size N" and "sha256 HEX" and exits 0; else one
//       line on stderr, exit 1.
//   vesk_release check --keys FILE --server HOST[:PORT] [--redirect-hosts LIST]
//                      [--installed VERSION] [--installed-file EXE]
//       What an updater built with FILE for HOST[:PORT] (and UPDATE_REDIRECT_HOSTS=LIST)
//       would do now: one line, every server byte in it quoted, exit 0 (would install, or
//       nothing due), 1 (would refuse) or 2 (usage, network).
//   vesk_release apply-patch OLD PATCH NEW_SIZE OUT
//       Applies the bsdiff patch PATCH to OLD as the updater does, into OUT, created new (an
//       existing OUT is refused). Exit 0 when it applied and made exactly NEW_SIZE bytes;
//       else one line on stderr, OUT removed, exit 1 (2 for usage).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "posix_socket.h"
#include "release_check.h"
#include "base/errors.h"
#include "update/bspatch.h"
#include "update/release_statement.h"
#include "base/text.h"

namespace {

constexpr int kUsage = 2;

int Usage() {
  std::fprintf(
      stderr,
      "usage: vesk_release statement [--keys FILE] [--version A.B.C] STATEMENT\n"
      "       vesk_release check --keys FILE --server HOST[:PORT] [--redirect-hosts LIST]\n"
      "                          [--installed VERSION] [--installed-file EXE]\n"
      "       vesk_release apply-patch OLD PATCH NEW_SIZE OUT\n");
  return kUsage;
}

// The file's bytes, at most `limit` + 1 of them (one more tells that it is too large).
std::optional<std::string> ReadFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The keys of a release public key file, as the configure step takes them; nullopt after
// saying why not on stderr.
std::optional<std::vector<EcPoint>> ReadKeys(const std::string& path) {
  // The configure step refuses larger files.
  const std::optional<std::string> text = ReadFile(path, kMaxPublicKeyFileBytes);
  if (!text) {
    std::fprintf(stderr, "cannot read the release public key file %s\n", path.c_str());
    return std::nullopt;
  }
  const std::string why = text->size() > kMaxPublicKeyFileBytes ? std::string("larger than 16 KiB")
                                                                : PublicKeysPemFault(*text);
  if (!why.empty()) {
    std::fprintf(stderr, "%s is not a release public key file the updater can be built with: %s\n",
                 path.c_str(), why.c_str());
    return std::nullopt;
  }
  return DecodePublicKeysPem(*text);
}

struct Options {
  std::string keys, version, server, redirectHosts, installed, installedFile;
  std::vector<std::string> rest;
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "--keys"             ? &options.keys
                         : arg == "--version"        ? &options.version
                         : arg == "--server"         ? &options.server
                         : arg == "--redirect-hosts" ? &options.redirectHosts
                         : arg == "--installed"      ? &options.installed
                         : arg == "--installed-file" ? &options.installedFile
                                                     : nullptr;
    if (value) {
      if (i + 1 >= argc) return false;
      *value = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else {
      options.rest.push_back(arg);
    }
  }
  return true;
}

int Statement(const Options& options) {
  if (options.rest.size() != 1) return Usage();
  std::optional<std::vector<EcPoint>> keys;
  if (!options.keys.empty() && !(keys = ReadKeys(options.keys))) return 1;
  const std::optional<std::string> statement = ReadFile(options.rest[0], kMaxStatementBytes);
  if (!statement) {
    std::fprintf(stderr, "cannot read the statement %s\n", options.rest[0].c_str());
    return 1;
  }
  const std::wstring version = WidenAscii(options.version);
  const std::string why = StatementFault(*statement, keys ? &*keys : nullptr, version);
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const ReleaseStatement decoded = *DecodeReleaseStatement(*statement);
  std::printf("version %s\nsize %llu\nsha256 %s\n", Utf8(VersionText(decoded.version)).c_str(),
              static_cast<unsigned long long>(decoded.size), HexDigest(decoded.sha256).c_str());
  return 0;
}

int Check(const Options& options) {
  if (options.keys.empty() || options.server.empty() || !options.rest.empty()) return Usage();
  const std::optional<std::vector<EcPoint>> keys = ReadKeys(options.keys);
  if (!keys) return kUsage;
  PosixConnector connector;
  const LiveVerdict verdict =
      CheckLiveRelease(connector, options.server, options.redirectHosts, *keys, options.keys,
                       WidenAscii(options.installed), SystemClock(),
                       options.installedFile.empty() ? nullptr : &options.installedFile);
  std::printf("%s\n", verdict.line.c_str());
  return verdict.status;
}

// OUT's bytes as the applier hands them out.
class FileOutput : public PatchOutput {
 public:
  explicit FileOutput(std::FILE* file) : file_(file) {}
  bool Write(const char* bytes, size_t size) override {
    return std::fwrite(bytes, 1, size, file_) == size;
  }

 private:
  std::FILE* file_;
};

const char* PatchFault(PatchResult result) {
  switch (result) {
    case PatchResult::Applied: return "";
    case PatchResult::Malformed: return "the patch is damaged or does not fit the old file";
    case PatchResult::WrongSize: return "the patch makes a file of another size than NEW_SIZE";
    case PatchResult::OutputFailed: return "cannot write the output";
  }
  return "unknown result";
}

// A whole file of at most `limit` bytes, its size asked first (so nothing is allocated for
// the limit itself).
std::optional<std::string> ReadSized(const std::string& path, uint64_t limit) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > limit) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size) || in.peek() != std::ifstream::traits_type::eof())
    return std::nullopt;
  return bytes;
}

int ApplyPatchCommand(const Options& options) {
  if (options.rest.size() != 4) return Usage();
  const std::string& oldPath = options.rest[0];
  const std::string& patchPath = options.rest[1];
  const std::string& size = options.rest[2];
  const std::string& outPath = options.rest[3];
  if (size.empty() || size.size() > 19 || size.find_first_not_of("0123456789") != std::string::npos)
    return Usage();
  const uint64_t newSize = std::stoull(size);
  const std::optional<std::string> patch = ReadSized(patchPath, kMaxPatchBytes);
  if (!patch) {
    std::fprintf(stderr, "cannot read the patch %s, or it is larger than %llu bytes\n",
                 patchPath.c_str(), static_cast<unsigned long long>(kMaxPatchBytes));
    return 1;
  }
  if (!PatchWithinBound(patch->size(), newSize)) {
    std::fprintf(stderr, "the patch is larger than half of NEW_SIZE\n");
    return 1;
  }
  const std::optional<std::string> old = ReadSized(oldPath, UINT32_MAX);
  if (!old) {
    std::fprintf(stderr, "cannot read the old file %s\n", oldPath.c_str());
    return 1;
  }
  std::FILE* file = std::fopen(outPath.c_str(), "wbx");  // created new, never an existing one
  if (!file) {
    std::fprintf(stderr, "cannot create %s (it must not exist)\n", outPath.c_str());
    return 1;
  }
  FileOutput output(file);
  PatchResult result = ApplyPatch(*old, *patch, newSize, output);
  if (std::fclose(file) != 0 && result == PatchResult::Applied) result = PatchResult::OutputFailed;
  if (result != PatchResult::Applied) {
    std::remove(outPath.c_str());
    std::fprintf(stderr, "%s\n", PatchFault(result));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  Options options;
  if (!Parse(argc, argv, options)) return Usage();
  try {
    if (command == "statement") return Statement(options);
    if (command == "check") return Check(options);
    if (command == "apply-patch") return ApplyPatchCommand(options);
  } catch (const Error& error) {  // an invalid server address, for one
    std::fprintf(stderr, "%s\n", Utf8(error.message()).c_str());
    return kUsage;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return kUsage;
  }
  return Usage();
}
