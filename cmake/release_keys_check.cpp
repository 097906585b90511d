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

#include "update/signature_format.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: release_keys_check FILE");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + argv[1]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const std::string why = PublicKeysPemFault(text);
  if (!why.empty()) return Fail(why);
  const std::optional<std::vector<EcPoint>> keys = DecodePublicKeysPem(text);
  if (!keys) return Fail("the file does not decode as a whole");
  for (const EcPoint& key : *keys) {
    std::printf("{");
    for (size_t i = 0; i < key.size(); ++i) std::printf("%s0x%02x", i ? ", " : "", key[i]);
    std::printf("},\n");
  }
  return 0;
}
