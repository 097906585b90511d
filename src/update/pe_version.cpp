#include "update/pe_version.h"

#include <cstddef>
#include <optional>

namespace {

constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";  // with its NUL: 32 bytes

// Little-endian reads inside one span of bytes, the first part of `whole` bytes; a read that
// does not fit marks the reader failed and gives 0, so a walk checks once, at the end of a
// step. A read inside `whole` but past the bytes held marks it over the limit as well.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : Reader(bytes, bytes.size()) {}
  Reader(std::string_view bytes, uint64_t whole) : bytes_(bytes), whole_(whole) {}

  uint32_t Read(uint64_t offset, unsigned width) {
    if (!Fits(offset, width)) {
      failed_ = true;
      if (offset <= whole_ && width <= whole_ - offset) overLimit_ = true;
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
  bool overLimit() const { return overLimit_; }
  uint64_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
  uint64_t whole_;
  bool failed_ = false;
  bool overLimit_ = false;
};

// The offset field of the first entry of the directory at `directory` (the first id entry
// equal to `wantedId` when given), or nullopt when there is none.
std::optional<uint32_t> FirstEntry(Reader& section, uint64_t directory,
                                   std::optional<uint32_t> wantedId = std::nullopt) {
  const uint32_t named = section.U16(directory + 12);
  const uint32_t ids = section.U16(directory + 14);
  for (uint32_t i = 0; i < named + ids && !section.failed(); ++i) {
    const uint64_t entry = directory + 16 + 8ull * i;
    const uint32_t name = section.U32(entry);
    const uint32_t target = section.U32(entry + 4);
    if (section.failed()) return std::nullopt;
    if (!wantedId || ((name & kHighBit) == 0 && name == *wantedId)) return target;
  }
  return std::nullopt;
}

PeResourceSection NoResource() { return {}; }

}  // namespace

PeResourceSection LocatePeResources(std::string_view head, uint64_t fileSize) {
  if (head.size() > fileSize) head = head.substr(0, static_cast<size_t>(fileSize));
  Reader file(head, fileSize);
  auto damaged = [&] {
    PeResourceSection answer;
    if (file.overLimit()) answer.state = FileVersionState::Unreadable;
    return answer;
  };
  // 1. DOS header and the PE signature.
  if (fileSize < 64) return NoResource();
  if (file.U16(0) != ('M' | 'Z' << 8)) return damaged();
  const uint64_t pe = file.U32(0x3C);
  const uint32_t signature = file.U32(pe);
  if (file.failed()) return damaged();
  if (signature != 0x00004550) return NoResource();  // "PE\0\0"

  // 2. File and optional headers, the resource directory's entry.
  const uint32_t sections = file.U16(pe + 6);
  const uint32_t optionalSize = file.U16(pe + 20);
  const uint64_t optional = pe + 24;
  const uint32_t magic = file.U16(optional);
  if (file.failed()) return damaged();
  if (magic != 0x10B && magic != 0x20B) return NoResource();
  const uint64_t directories = optional + (magic == 0x10B ? 96 : 112);
  const uint32_t count = file.U32(directories - 4);
  if (file.failed()) return damaged();
  if (count <= 2) return NoResource();
  const uint32_t resourceRva = file.U32(directories + 16);
  const uint32_t resourceSize = file.U32(directories + 20);
  if (file.failed()) return damaged();
  if (resourceRva == 0 || resourceSize == 0) return NoResource();

  // 3. Every entry of the section table, up to its PointerToRawData, lies in the file; the
  // first section that holds the root in its raw data is the resource section.
  const uint64_t table = optional + optionalSize;
  if (sections > 0) file.Read(table + 40ull * (sections - 1) + 20, 4);
  if (file.failed()) return damaged();
  for (uint32_t i = 0; i < sections; ++i) {
    const uint64_t entry = table + 40ull * i;
    const uint32_t virtualAddress = file.U32(entry + 12);
    const uint32_t rawSize = file.U32(entry + 16);
    const uint32_t rawPointer = file.U32(entry + 20);
    if (resourceRva < virtualAddress || resourceRva - virtualAddress >= rawSize) continue;
    if (rawPointer >= fileSize) return NoResource();
    const uint64_t held = fileSize - rawPointer;
    PeResourceSection found;
    found.offset = rawPointer;
    found.size = static_cast<uint32_t>(rawSize < held ? rawSize : held);
    found.virtualAddress = virtualAddress;
    found.rootRva = resourceRva;
    found.state =
        found.size > kPeResourceBytes ? FileVersionState::Unreadable : FileVersionState::Version;
    return found;
  }
  return NoResource();
}

FileVersionRead ReadPeVersionResource(std::string_view bytes, const PeResourceSection& where) {
  const FileVersionRead none{FileVersionState::NoResource, {}};
  if (where.state != FileVersionState::Version) return none;
  if (bytes.size() > where.size) bytes = bytes.substr(0, where.size);
  Reader section(bytes);
  // The place of an RVA in the section's raw bytes, or nullopt when they do not hold it.
  auto place = [&](uint32_t rva) -> std::optional<uint64_t> {
    if (rva < where.virtualAddress || rva - where.virtualAddress >= where.size) return std::nullopt;
    return uint64_t{rva - where.virtualAddress};
  };

  // 4. Type, name and language down to the data entry.
  const std::optional<uint64_t> root = place(where.rootRva);
  if (!root) return none;
  std::optional<uint32_t> target = FirstEntry(section, *root, kRtVersion);
  for (int level = 0; level < 2; ++level) {
    if (!target || (*target & kHighBit) == 0) return none;
    target = FirstEntry(section, *root + (*target & ~kHighBit));
  }
  if (!target || (*target & kHighBit) != 0) return none;
  const uint64_t dataEntry = *root + *target;
  const uint32_t dataRva = section.U32(dataEntry);
  const uint32_t dataSize = section.U32(dataEntry + 4);
  if (section.failed() || !section.Fits(dataEntry, 16)) return none;

  // 5. VS_VERSION_INFO and its fixed part, inside the block and the section.
  const std::optional<uint64_t> start = place(dataRva);
  if (!start || *start >= section.size()) return none;
  const uint64_t held = section.size() - *start;
  Reader block(bytes.substr(static_cast<size_t>(*start),
                            static_cast<size_t>(dataSize < held ? dataSize : held)));
  for (size_t i = 0; i < std::size(kVersionKey); ++i) {
    if (block.U16(6 + 2 * i) != kVersionKey[i]) return none;
  }
  const uint32_t signature = block.U32(40);
  const uint32_t ms = block.U32(48);
  const uint32_t ls = block.U32(52);
  if (block.failed() || signature != kFixedSignature) return none;
  return {FileVersionState::Version,
          FileVersion{static_cast<int32_t>(ms >> 16), static_cast<int32_t>(ms & 0xFFFF),
                      static_cast<int32_t>(ls >> 16)}};
}

FileVersionRead ReadPeFileVersion(std::string_view file) {
  const PeResourceSection where =
      LocatePeResources(file.substr(0, static_cast<size_t>(kPeHeadBytes)), file.size());
  if (where.state != FileVersionState::Version) return {where.state, {}};
  return ReadPeVersionResource(file.substr(static_cast<size_t>(where.offset), where.size), where);
}
