// Checks a release key file with the updater's own decoder and prints the keys' bytes for
// the generated header. cmake/release-keys.cmake builds it with the build host's compiler
// (a Windows tree is a cross build) and runs it at configure time, so the configure step
// and the program can never disagree about a key file.
//
//   release_keys_check FILE
//
// Prints one line per key, "{0x.., ...}," (X then Y, 64 bytes), and exits 0; else prints
// what is wrong, naming the block, on stderr and exits 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/ascii.h"
#include "update/signature_format.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Why block `number` is refused, as the decoder tells it.
std::string WhyRefused(std::string_view block, size_t number) {
  const std::string where = "block " + std::to_string(number) + ": ";
  switch (PublicKeyPemFault(block)) {
    case PublicKeyFault::PointNotOnCurve:
      return where +
             "its point is not on the P-256 curve (a damaged key: CNG would refuse it when "
             "the updater imports it, and no statement could ever be verified)";
    case PublicKeyFault::NotP256Key:
      return where +
             "not an ECDSA P-256 public key in SubjectPublicKeyInfo form (an RSA or a "
             "P-384 key is not; scripts/make-release-key.sh makes one that is)";
    default:
      return where +
             "damaged base64 (only the standard alphabet and canonical padding, between "
             "the BEGIN and END lines)";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: release_keys_check FILE");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + argv[1]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Block by block as DecodePublicKeysPem goes, to say which one is wrong.
  std::string_view rest = text;
  size_t blocks = 0;
  for (;;) {
    while (!rest.empty() && IsSpaceTabOrLineBreak(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    if (rest.substr(0, kBegin.size()) != kBegin) {
      return Fail(blocks == 0 ? std::string("text before block 1")
                              : "text after block " + std::to_string(blocks));
    }
    const size_t end = rest.find(kEnd);
    if (end == std::string_view::npos) {
      return Fail("block " + std::to_string(blocks + 1) + ": no END line");
    }
    const std::string_view block = rest.substr(0, end + kEnd.size());
    ++blocks;
    if (!DecodePublicKeyPem(block)) return Fail(WhyRefused(block, blocks));
    rest.remove_prefix(block.size());
  }
  if (blocks == 0) return Fail("no \"PUBLIC KEY\" block");
  if (blocks > kMaxPublicKeys) {
    return Fail(std::to_string(blocks) + " keys: a build carries at most " +
                std::to_string(kMaxPublicKeys) + " (block " + std::to_string(kMaxPublicKeys + 1) +
                " is one too many)");
  }
  // The decoder the program would have used decides.
  const std::optional<std::vector<EcPoint>> keys = DecodePublicKeysPem(text);
  if (!keys || keys->size() != blocks) return Fail("the file does not decode as a whole");
  for (const EcPoint& key : *keys) {
    std::printf("{");
    for (size_t i = 0; i < key.size(); ++i) std::printf("%s0x%02x", i ? ", " : "", key[i]);
    std::printf("},\n");
  }
  return 0;
}
