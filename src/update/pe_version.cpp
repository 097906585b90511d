#include "update/pe_version.h"

#include <cstddef>

namespace {

constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";  // with its NUL: 32 bytes

// Little-endian reads inside one span of bytes; any read that does not fit marks the
// reader failed and gives 0, so a walk checks once, at the end of a step.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  uint32_t Read(uint64_t offset, unsigned width) {
    if (!Fits(offset, width)) {
      failed_ = true;
      return 0;
    }
    uint32_t value = 0;
    for (unsigned i = width; i-- > 0;) {
      value = value << 8 | static_cast<unsigned char>(bytes_[static_cast<size_t>(offset) + i]);
    }
    return value;
  }
  uint32_t U16(uint64_t offset) { return Read(offset, 2); }
  uint32_t U32(uint64_t offset) { return Read(offset, 4); }
  bool Fits(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  bool failed() const { return failed_; }
  uint64_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
  bool failed_ = false;
};

struct Section {
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawPointer;
};

// The file offset of `rva` by the first section that holds it in its raw data.
std::optional<uint64_t> FileOffset(Reader& file, uint64_t table, uint32_t sections, uint32_t rva) {
  for (uint32_t i = 0; i < sections; ++i) {
    const uint64_t entry = table + 40ull * i;
    const Section s{file.U32(entry + 12), file.U32(entry + 16), file.U32(entry + 20)};
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) {
      return uint64_t{s.rawPointer} + (rva - s.virtualAddress);
    }
  }
  return std::nullopt;
}

// The offset field of the first entry of the directory at `directory` (the first id entry
// equal to `wantedId` when given), or nullopt when there is none.
std::optional<uint32_t> FirstEntry(Reader& file, uint64_t directory,
                                   std::optional<uint32_t> wantedId = std::nullopt) {
  const uint32_t named = file.U16(directory + 12);
  const uint32_t ids = file.U16(directory + 14);
  for (uint32_t i = 0; i < named + ids && !file.failed(); ++i) {
    const uint64_t entry = directory + 16 + 8ull * i;
    const uint32_t name = file.U32(entry);
    const uint32_t target = file.U32(entry + 4);
    if (file.failed()) return std::nullopt;
    if (!wantedId || ((name & kHighBit) == 0 && name == *wantedId)) return target;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FileVersion> ReadPeFileVersion(std::string_view bytes) {
  Reader file(bytes);
  // 1. DOS header and the PE signature.
  if (file.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  const uint64_t pe = file.U32(0x3C);
  if (!file.Fits(pe, 4) ||
      bytes.substr(static_cast<size_t>(pe), 4) != std::string_view("PE\0\0", 4))
    return std::nullopt;

  // 2. File and optional headers, the resource directory's entry.
  const uint32_t sections = file.U16(pe + 6);
  const uint32_t optionalSize = file.U16(pe + 20);
  const uint64_t optional = pe + 24;
  const uint32_t magic = file.U16(optional);
  if (file.failed() || (magic != 0x10B && magic != 0x20B)) return std::nullopt;
  const uint64_t directories = optional + (magic == 0x10B ? 96 : 112);
  const uint32_t count = file.U32(directories - 4);
  if (file.failed() || count <= 2) return std::nullopt;
  const uint32_t resourceRva = file.U32(directories + 16);
  const uint32_t resourceSize = file.U32(directories + 20);
  if (file.failed() || resourceRva == 0 || resourceSize == 0) return std::nullopt;

  // 3. Every entry of the section table, up to its PointerToRawData, lies in the file.
  const uint64_t table = optional + optionalSize;
  if (sections > 0 && !file.Fits(table + 40ull * (sections - 1), 24)) return std::nullopt;

  // 4. Type, name and language down to the data entry.
  const std::optional<uint64_t> root = FileOffset(file, table, sections, resourceRva);
  if (!root) return std::nullopt;
  std::optional<uint32_t> target = FirstEntry(file, *root, kRtVersion);
  for (int level = 0; level < 2; ++level) {
    if (!target || (*target & kHighBit) == 0) return std::nullopt;
    target = FirstEntry(file, *root + (*target & ~kHighBit));
  }
  if (!target || (*target & kHighBit) != 0) return std::nullopt;
  const uint64_t dataEntry = *root + *target;
  const uint32_t dataRva = file.U32(dataEntry);
  const uint32_t dataSize = file.U32(dataEntry + 4);
  if (file.failed() || !file.Fits(dataEntry, 16)) return std::nullopt;

  // 5. VS_VERSION_INFO and its fixed part, inside the block and the file.
  const std::optional<uint64_t> start = FileOffset(file, table, sections, dataRva);
  if (!start || *start > file.size()) return std::nullopt;
  const uint64_t held = file.size() - *start;
  Reader block(bytes.substr(static_cast<size_t>(*start),
                            static_cast<size_t>(dataSize < held ? dataSize : held)));
  for (size_t i = 0; i < std::size(kVersionKey); ++i) {
    if (block.U16(6 + 2 * i) != kVersionKey[i]) return std::nullopt;
  }
  const uint32_t signature = block.U32(40);
  const uint32_t ms = block.U32(48);
  const uint32_t ls = block.U32(52);
  if (block.failed() || signature != kFixedSignature) return std::nullopt;
  return FileVersion{static_cast<int32_t>(ms >> 16), static_cast<int32_t>(ms & 0xFFFF),
                     static_cast<int32_t>(ls >> 16)};
}
