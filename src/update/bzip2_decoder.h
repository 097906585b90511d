#pragma once
// A bzip2 decoder over bytes in memory, pulled a piece at a time: what the patch applier
// reads its three blocks with.
//
// The input is exactly one bzip2 stream, as libbz2 writes it:
//  - "BZh" and the block size digit '1'..'9' (100,000 to 900,000 bytes a block);
//  - blocks, each: the 48-bit magic 0x314159265359, the block's CRC (32 bits), the
//    randomised bit, which must be 0 (libbz2 has not written randomised blocks since 0.9.5;
//    they are refused), the 24-bit origin pointer, the 16 + 16 x 16 bit map of the byte
//    values used (at least one), 2..6 Huffman tables, 1..32767 selectors (unary, below the
//    table count, move-to-front coded; those past 18002, which no block can use, are read and
//    dropped as libbz2 does), each table's code lengths (delta coded, every length 1..20),
//    then the symbols: each group of 50 takes the next selector (running out of selectors is
//    damage), RUNA/RUNB runs (at most 20 digits a run, as libbz2), move-to-front
//    indices, end of block. The block holds at most the header's block size of bytes and the
//    origin pointer lies below its count;
//  - the end: the 48-bit magic 0x177245385090 and the stream CRC (each block CRC rotated in),
//    then zero to seven padding bits to the byte's end, and nothing after: a byte past the
//    stream, a second stream included, is damage.
// Each block's bytes go through the inverse BWT and the initial run-length step (four equal
// bytes and a count of 0..255 more) and its CRC (CRC-32, polynomial 0x04C11DB7, most
// significant bit first) is checked against them.
//
// Output comes before its check: a block's bytes are handed out as they are decoded and its
// CRC is compared when its last byte has been read, the stream CRC when the end is read. So
// bytes read are the stream's only once state() is Ended: a reader that needs the end checked
// reads on until Read gives fewer bytes than asked and then looks at state().
// Limits: the output is at most `outputLimit` bytes (one more is OverLimit). Memory: one
// block's vector, 4 bytes per byte of the largest block the stream holds (at most 3.6 MB for
// 900 kB blocks), the tables (about 10 KB) and the decoder's own few hundred bytes; nothing
// grows with the input or the output. Work is linear in input and output.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class Bzip2Decoder {
 public:
  enum class State {
    Reading,    // more bytes may follow
    Ended,      // the stream's end was read and every CRC matched
    Malformed,  // damage, a failed CRC, a randomised block, bytes after the stream
    OverLimit,  // the stream holds more than the output limit
  };

  // `stream` must outlive the decoder.
  Bzip2Decoder(std::string_view stream, uint64_t outputLimit);

  // Up to `size` bytes of output into `out`; fewer than `size` only when the stream has
  // ended or failed (state() says which).
  size_t Read(char* out, size_t size);

  State state() const { return state_; }
  uint64_t produced() const { return produced_; }

 private:
  struct Bits;
  bool ReadHeader(Bits& bits);
  bool ReadBlock(Bits& bits);  // false: failed or the end was reached (state_ says which)
  bool Fail(State state);
  size_t Emit(char* out, size_t size);

  std::string_view input_;
  uint64_t bitPos_ = 0;  // bits of input consumed so far
  uint64_t outputLimit_;
  uint64_t produced_ = 0;
  State state_ = State::Reading;
  bool started_ = false;
  uint32_t blockLimit_ = 0;  // bytes a block may hold

  // The block being handed out: tt_ holds the byte (low 8 bits) and the inverse BWT's next
  // index (high 24 bits) of each position.
  std::vector<uint32_t> tt_;
  uint32_t walkLeft_ = 0;  // block bytes still to walk
  uint32_t tPos_ = 0;
  bool inBlock_ = false;
  uint32_t blockCrcExpected_ = 0;
  uint32_t blockCrc_ = 0;
  uint32_t streamCrc_ = 0;
  // The run-length step: the last byte, how many times in a row it came (a fifth is a
  // count), copies of it still owed.
  int lastByte_ = -1;
  int runLength_ = 0;
  uint32_t repeat_ = 0;
};
