/*
 * Checks the patch's size and header, then opens its three blocks as bzip2 decoders and walks the
 * control entries. Each entry makes add bytes from the diff block summed with the old file, then
 * copy bytes from the extra block, streamed through one kPieceBytes buffer. Every length and
 * position is checked against what is left before it is used, so the old position stays within
 * 0..old size and the new position never passes newSize. Only after the last entry are all three
 * decoders required to have ended.
 */
#include "update/bspatch.h"

#include <cstdint>
#include <memory>

#include "update/bzip2_decoder.h"

namespace {

constexpr size_t kHeaderBytes = 32;
constexpr size_t kEntryBytes = 24;

// bsdiff's integer: magnitude in the low 63 bits, little-endian, sign in the top bit.
// Negative zero reads as zero.
int64_t ReadOfft(const char* p) {
  uint64_t magnitude = 0;
  // The magnitude is built from the last byte down, so byte 0 ends lowest: bytes 05 00 00 00 00 00
  // 00 80 give magnitude 5 with the sign bit set, returned as -5.
  for (int i = 7; i >= 0; --i) magnitude = magnitude << 8 | static_cast<unsigned char>(p[i]);
  const bool negative = (magnitude >> 63) != 0;
  magnitude &= ~(1ull << 63);
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

// Reads exactly `size` bytes or fails.
bool ReadExactly(Bzip2Decoder& block, char* out, size_t size) {
  return block.Read(out, size) == size;
}

// The block was read to its end: nothing left, every CRC checked.
bool AtEnd(Bzip2Decoder& block) {
  char byte;
  return block.Read(&byte, 1) == 0 && block.state() == Bzip2Decoder::State::Ended;
}

}  // namespace

bool LooksLikePatch(std::string_view firstBytes) { return firstBytes.substr(0, 8) == "BSDIFF40"; }

bool PatchWithinBound(uint64_t patchSize, uint64_t newSize) {
  return patchSize <= newSize / 2 && patchSize <= kMaxPatchBytes;
}

PatchResult ApplyPatch(std::string_view oldFile, std::string_view patch, uint64_t newSize,
                       PatchOutput& out) {
  if (!PatchWithinBound(patch.size(), newSize) || patch.size() < kHeaderBytes ||
      !LooksLikePatch(patch))
    return PatchResult::Malformed;
  const int64_t controlLength = ReadOfft(patch.data() + 8);
  const int64_t diffLength = ReadOfft(patch.data() + 16);
  const int64_t headerNewSize = ReadOfft(patch.data() + 24);
  const uint64_t body = patch.size() - kHeaderBytes;
  // Comparing diffLength with body minus controlLength, rather than adding the two, cannot
  // overflow, and keeps diffStart and extraStart at most patch.size().
  if (controlLength < 0 || diffLength < 0 || static_cast<uint64_t>(controlLength) > body ||
      static_cast<uint64_t>(diffLength) > body - static_cast<uint64_t>(controlLength))
    return PatchResult::Malformed;
  if (headerNewSize < 0 || static_cast<uint64_t>(headerNewSize) != newSize)
    return PatchResult::WrongSize;

  // This caps the control block's output: a new file of 800 bytes allows 102 entries, so 2448
  // bytes of control data. More stops that decoder as OverLimit, which ReadExactly sees as a short
  // read.
  const uint64_t maxEntries = newSize / 8 + 2;
  const uint64_t controlLimit =
      maxEntries > UINT64_MAX / kEntryBytes ? UINT64_MAX : maxEntries * kEntryBytes;
  const size_t diffStart = kHeaderBytes + static_cast<size_t>(controlLength);
  const size_t extraStart = diffStart + static_cast<size_t>(diffLength);
  Bzip2Decoder control(patch.substr(kHeaderBytes, static_cast<size_t>(controlLength)),
                       controlLimit);
  // Each byte of the diff or extra block becomes one byte of the new file, so neither can hold
  // more than newSize.
  Bzip2Decoder diff(patch.substr(diffStart, static_cast<size_t>(diffLength)), newSize);
  Bzip2Decoder extra(patch.substr(extraStart), newSize);

  const std::unique_ptr<char[]> piece(new char[kPieceBytes]);
  const unsigned char* old = reinterpret_cast<const unsigned char*>(oldFile.data());
  const uint64_t oldSize = oldFile.size();
  uint64_t newPos = 0, oldPos = 0;
  while (newPos < newSize) {
    char entry[kEntryBytes];
    if (!ReadExactly(control, entry, kEntryBytes)) return PatchResult::Malformed;
    const int64_t add = ReadOfft(entry);
    const int64_t copy = ReadOfft(entry + 8);
    const int64_t seek = ReadOfft(entry + 16);
    if (add < 0 || copy < 0) return PatchResult::Malformed;
    const uint64_t addBytes = static_cast<uint64_t>(add), copyBytes = static_cast<uint64_t>(copy);
    // Subtractions rather than sums: newPos stays at most newSize and oldPos at most oldSize, so
    // neither difference wraps.
    if (addBytes > newSize - newPos || addBytes > oldSize - oldPos) return PatchResult::Malformed;
    if (copyBytes > newSize - newPos - addBytes) return PatchResult::Malformed;

    for (uint64_t left = addBytes; left > 0;) {
      const size_t n = left < kPieceBytes ? static_cast<size_t>(left) : kPieceBytes;
      if (!ReadExactly(diff, piece.get(), n)) return PatchResult::Malformed;
      const unsigned char* from = old + oldPos;
      for (size_t i = 0; i < n; ++i)
        piece[i] = static_cast<char>(static_cast<unsigned char>(piece[i]) + from[i]);
      if (!out.Write(piece.get(), n)) return PatchResult::OutputFailed;
      oldPos += n;
      left -= n;
    }
    for (uint64_t left = copyBytes; left > 0;) {
      const size_t n = left < kPieceBytes ? static_cast<size_t>(left) : kPieceBytes;
      if (!ReadExactly(extra, piece.get(), n)) return PatchResult::Malformed;
      if (!out.Write(piece.get(), n)) return PatchResult::OutputFailed;
      left -= n;
    }
    newPos += addBytes + copyBytes;

    // With oldPos 10, a seek of -12 is refused and a seek of -10 brings it back to 0.
    if (seek < 0 ? static_cast<uint64_t>(-seek) > oldPos
                 : static_cast<uint64_t>(seek) > oldSize - oldPos)
      return PatchResult::Malformed;
    oldPos =
        seek < 0 ? oldPos - static_cast<uint64_t>(-seek) : oldPos + static_cast<uint64_t>(seek);
  }
  // All output is already written here; a block with bytes left over, a bad CRC or trailing data
  // still turns the result into Malformed.
  if (!AtEnd(control) || !AtEnd(diff) || !AtEnd(extra)) return PatchResult::Malformed;
  return PatchResult::Applied;
}
