// ReadPeFileVersion on the fuzz input, as the whole file and cut short, and its two steps as
// the installed file is read.
//
// Checks, from the rules in pe_version.h:
//  - no read outside the bytes (the sanitizers), whatever they hold;
//  - the headers name a range inside the file and within the limit, and an input shorter
//    than the headers' limit is never over it;
//  - that range read alone gives what the whole file gives, and the range cut short (the
//    file shortened between the reads) gives that or no version;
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
  const FileVersionRead read = ReadPeFileVersion(input);
  const PeResourceSection where = LocatePeResources(input.substr(0, kPeHeadBytes), input.size());
  if (where.state == FileVersionState::Unreadable && input.size() <= kPeHeadBytes)
    Fail("over the limit though the headers' bytes were all there");
  if (where.state == FileVersionState::Version) {
    if (where.offset > input.size() || where.size > input.size() - where.offset)
      Fail("a range outside the file");
    if (where.size > kPeResourceBytes) Fail("a range over the limit");
    const std::string_view range = input.substr(where.offset, where.size);
    const FileVersionRead alone = ReadPeVersionResource(range, where);
    if (alone.state != read.state || alone.version != read.version)
      Fail("the range alone read otherwise than the whole file");
    const FileVersionRead shorter = ReadPeVersionResource(range.substr(0, range.size() / 2), where);
    if (shorter.state == FileVersionState::Version && shorter.version != read.version)
      Fail("a range cut short read another version");
  }
  if (read.state != FileVersionState::Version) return;
  const std::optional<FileVersion> version = read.version;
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
  const FileVersionRead after = ReadPeFileVersion(longer);
  if (after.state != read.state || after.version != read.version)
    Fail("bytes after the file changed the version");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  if (size > 0) Check(input.substr(0, size - 1 - data[size - 1] % size));
  return 0;
}
