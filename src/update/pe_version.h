#pragma once
// The file version an executable carries in its version resource, read from the file's
// bytes alone (no version.dll): what the installed application says it is.
//
// Two steps, so that the file is read in two bounded pieces and never whole: the headers
// (the file's first kPeHeadBytes) give the one range to read next, the resource section's
// raw bytes; those bytes give the version.
//
// The walk, each structure read little-endian, each read checked to lie inside its bytes:
//  1. DOS header: at least 64 bytes, "MZ" at 0; e_lfanew (u32 at 0x3C) leads to
//     "PE\0\0". No "MZ", or no "PE\0\0" there: not a PE file.
//  2. File header (20 bytes after the signature): NumberOfSections, SizeOfOptionalHeader.
//     Optional header right after it: magic 0x10B (PE32, data directories at +96) or 0x20B
//     (PE32+, at +112), NumberOfRvaAndSizes in the 4 bytes before them; fewer than 3, or a
//     resource directory (entry 2) with RVA 0 or size 0: no resource.
//  3. Section table at the optional header + SizeOfOptionalHeader, NumberOfSections entries
//     of 40 bytes, each inside the file up to its PointerToRawData (its first 24 bytes). An RVA
//     lies in the first section with VirtualAddress <= RVA < VirtualAddress + SizeOfRawData;
//     the resource directory's RVA in no section is damage. That section is the resource
//     section: its raw bytes from PointerToRawData, SizeOfRawData of them or as many as the
//     file holds (none: damage).
//  4. Resource directory at its RVA's place in the resource section (the root); every deeper
//     offset is relative to the root, and every structure lies inside the section's raw
//     bytes: what follows them in the file is never read. A directory is 16 bytes, then its
//     named entries, then its id entries, 8 bytes each (name or id, offset; bit 31 of the
//     offset: a subdirectory). Root: the first id entry 16 (RT_VERSION), named entries
//     skipped; none: no resource. Then the first entry, named or not, at the name level and
//     at the language level; an empty directory there: no resource. Every entry down to the
//     language must point at a subdirectory, the language's at a data entry (16 bytes: data
//     RVA, size).
//  5. The data's block: its RVA inside the resource section's raw bytes (an RVA one past
//     them, or in another section, is damage), its size bytes from there or as many as the
//     section holds. VS_VERSION_INFO: the key L"VS_VERSION_INFO" with its NUL at +6, then
//     VS_FIXEDFILEINFO at +40 with the signature 0xFEEF04BD; dwFileVersionMS and
//     dwFileVersionLS at +48 and +52 of the block give (MS >> 16, MS & 0xFFFF, LS >> 16).
//     The fourth number (LS & 0xFFFF) is not returned.
// Limits: the headers (steps 1 to 3) must lie in the file's first kPeHeadBytes, and the
// resource section's bytes to read may be at most kPeResourceBytes; a file that needs more
// is over the limit (not read, which the caller treats as a file it cannot read), never
// "no resource". Every count (sections, entries) is bounded by the bytes that must hold it,
// so the work is linear in the input. Offsets and sums are computed in 64 bits. Every value
// is checked where it is read, so bytes that change between the two reads give some answer
// or none, never a read outside them.
// These are the rules scripts/pe_version.py reads by, so both give the same version for
// the same file. No resource, damage anywhere, or not a PE file: no resource.
#include <array>
#include <cstdint>
#include <string_view>

using FileVersion = std::array<int32_t, 3>;

constexpr uint64_t kPeHeadBytes = 64 * 1024;
constexpr uint64_t kPeResourceBytes = 64 * 1024 * 1024;

// What the installed executable's file version came to.
enum class FileVersionState {
  Absent,      // no file under the name
  NoResource,  // a file that carries no (readable) version resource
  Version,     // the version below
  Unreadable,  // a file that is there but could not be read, or is over the limits
};

struct FileVersionRead {
  FileVersionState state = FileVersionState::Unreadable;
  FileVersion version{};  // meaningful for Version
};

// Step 1 to 3: from the file's first min(fileSize, kPeHeadBytes) bytes, the resource
// section's range to read (state Version: read `offset`, `size` next), or the answer
// already (NoResource, or Unreadable when over the limits).
struct PeResourceSection {
  FileVersionState state = FileVersionState::NoResource;
  uint64_t offset = 0;          // in the file
  uint32_t size = 0;            // at most kPeResourceBytes, and inside the file
  uint32_t virtualAddress = 0;  // the section's
  uint32_t rootRva = 0;         // the resource directory's
};
PeResourceSection LocatePeResources(std::string_view head, uint64_t fileSize);

// Steps 4 and 5: the version from the resource section's bytes (`section` as read from
// `where.offset`; fewer than `where.size` bytes are read as far as they go). Version or
// NoResource.
FileVersionRead ReadPeVersionResource(std::string_view section, const PeResourceSection& where);

// Both steps over a whole file held in memory.
FileVersionRead ReadPeFileVersion(std::string_view file);
