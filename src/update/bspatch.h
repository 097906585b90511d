#pragma once
// Applies a patch in bsdiff's BSDIFF40 format (as Debian's bsdiff writes it) to the installed
// executable's bytes, streaming the new file to an output.
//
// The patch:
//  - 32 bytes of header: "BSDIFF40", then the control block's compressed length, the diff
//    block's compressed length and the new file's size, each as bsdiff's 8-byte integer
//    (little-endian magnitude in 63 bits, the top bit of the last byte the sign);
//  - the control block, the diff block (those two of the lengths given) and the extra block
//    (the rest of the patch), each exactly one bzip2 stream (bzip2_decoder.h: every CRC
//    checked, nothing after a stream's end);
//  - the control block: entries of three such integers (add, copy, seek): add bytes of the
//    diff block, each added (mod 256) to the old file's byte at the old position, then copy
//    bytes of the extra block as they are, then the old position moved by seek.
// Rules, each checked as the entry is read, so no arithmetic overflows and no read leaves the
// inputs:
//  - the patch at most half the new size and at most kMaxPatchBytes (PatchWithinBound), else
//    Malformed; the header's lengths not negative and inside the patch;
//  - the header's new size equal to `newSize`, else WrongSize (checked before any output);
//  - add and copy not negative and within what is left of the new size; the old bytes an
//    entry adds to inside the old file, and the old position after a seek within 0..old size.
//    (bsdiff's own tool adds zero for old positions outside the file; bsdiff never writes
//    such an entry, so here it is damage);
//  - at most newSize / 8 + 2 entries: bsdiff starts an entry at least 9 new bytes after the
//    one before, bar the last;
//  - entries up to exactly newSize bytes, then the end of all three blocks: a block with
//    bytes left over, or one ending early, is damage.
// The output: exactly newSize bytes, handed to `out` in pieces of at most kPieceBytes as they
// are made, the new file never held whole. A Write that returns false stops at once
// (OutputFailed). Bytes come before the patch has been read to its end, so what was written
// is the new file only when the result is Applied (the caller checks its hash besides).
// Memory: the old file and the patch are the caller's; the applier's own is three bzip2
// decoders (each at most 3.6 MB for its largest block, 900 kB blocks; in bsdiff's patches the
// control block's is small) and a buffer of kPieceBytes: about 7.5 MB at most for a patch of 900 kB
// blocks whose control block is small, 11 MB at the very most.
#include <cstddef>
#include <cstdint>
#include <string_view>

class PatchOutput {
 public:
  virtual ~PatchOutput() = default;
  virtual bool Write(const char* bytes, size_t size) = 0;
};

enum class PatchResult { Applied, Malformed, WrongSize, OutputFailed };

// "BSDIFF40" at the start: a patch, not a whole executable (which starts "MZ").
bool LooksLikePatch(std::string_view firstBytes);

// The largest patch taken. The caller holds the whole patch in memory beside the old file,
// and a patch is worth it only at half the new file or less: with releases of 10-40 MB a
// patch stays far below this, and a file of 64 MiB or more takes the whole download
// whenever its patch would be larger than 32 MiB.
inline constexpr uint64_t kMaxPatchBytes = 32ull << 20;
// The largest piece of the new file handed to the output at once.
inline constexpr size_t kPieceBytes = 64 * 1024;

// A patch of patchSize bytes is worth fetching and applying for a new file of newSize:
// at most half newSize and at most kMaxPatchBytes.
bool PatchWithinBound(uint64_t patchSize, uint64_t newSize);

PatchResult ApplyPatch(std::string_view oldFile, std::string_view patch, uint64_t newSize,
                       PatchOutput& out);
