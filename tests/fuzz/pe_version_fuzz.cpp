// ReadPeFileVersion on the fuzz input, as the whole file and cut short.
//
// Checks, from the rules in pe_version.h:
//  - no read outside the bytes (the sanitizers), whatever they hold;
//  - a version read is three numbers of 16 bits each;
//  - a version read needs "MZ" at 0 and "PE\0\0" where e_lfanew points, and the file's
//    VS_VERSION_INFO key somewhere in it;
//  - what follows the bytes it read never matters: the file with bytes appended (as a
//    release carries data after its image) reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "update/pe_version.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "pe_version_fuzz: %s\n", what);
  std::abort();
}

const std::string kKey("V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0\0\0", 32);

void Check(std::string_view input) {
  const std::optional<FileVersion> version = ReadPeFileVersion(input);
  if (!version) return;
  for (int32_t n : *version) {
    if (n < 0 || n > 0xFFFF) Fail("a number outside 16 bits");
  }
  if (input.size() < 64 || input.substr(0, 2) != "MZ") Fail("read without MZ");
  const uint32_t pe = static_cast<unsigned char>(input[0x3C]) |
                      static_cast<unsigned char>(input[0x3D]) << 8 |
                      static_cast<unsigned char>(input[0x3E]) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(input[0x3F])) << 24;
  if (pe > input.size() || input.substr(pe, 4) != std::string_view("PE\0\0", 4))
    Fail("read without the PE signature");
  if (input.find(kKey) == std::string_view::npos) Fail("read without VS_VERSION_INFO");
  const std::string longer = std::string(input) + std::string(4096, '\xA5');
  if (ReadPeFileVersion(longer) != version) Fail("bytes after the file changed the version");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  if (size > 0) Check(input.substr(0, size - 1 - data[size - 1] % size));
  return 0;
}
