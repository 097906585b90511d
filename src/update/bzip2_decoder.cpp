/*
 * Decodes a bzip2 stream a block at a time. Read calls ReadBlock when no block is in hand, and
 * ReadBlock parses the tables and Huffman symbols, undoes move-to-front and the RUNA/RUNB runs
 * into tt_, and links the inverse BWT. Emit then walks that chain, undoing the initial run-length
 * step into the caller's buffer. Between blocks the only input position kept is bitPos_, so each
 * block gets a fresh Bits reader at that bit. CRCs are updated as bytes go out and checked when a
 * block is drained and at the end marker, and a failure clears tt_ and fixes the state.
 */
#include "update/bzip2_decoder.h"

#include <array>
#include <cstring>

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;
constexpr int kMaxGroups = 6;
constexpr int kGroupSize = 50;
constexpr int kMaxSelectors = 18002;  // 2 + 900,000 / 50: all a block can use
constexpr int kMaxAlphabet = 258;     // 256 byte values, RUNA/RUNB take one of them, EOB
constexpr int kMaxCodeLength = 20;
// runStep doubles with each RUNA/RUNB digit from 1, so reaching this value means a 21st digit.
constexpr uint32_t kMaxRunStep = 2u * 1024 * 1024;

struct CrcTable {
  uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i << 24;
      // Most significant bit first: the byte enters at the top of the CRC and the polynomial is
      // applied as bits shift out.
      for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
      entries[i] = crc;
    }
  }
};
constexpr CrcTable kCrc;

inline uint32_t CrcByte(uint32_t crc, uint8_t byte) {
  return crc << 8 ^ kCrc.entries[(crc >> 24 ^ byte) & 0xFF];
}

// Canonical Huffman decoding for one table: codes of each length in symbol order, shorter
// lengths first, as bzip2's encoder assigns them.
struct HuffmanTable {
  int minLength = 0, maxLength = 0;
  int32_t limit[kMaxCodeLength + 2];  // largest code of each length, -1 for none
  int32_t base[kMaxCodeLength + 2];   // first code of each length minus its first index
  uint16_t symbols[kMaxAlphabet];     // symbols by length, then by value

  void Build(const uint8_t* lengths, int alphabet) {
    minLength = kMaxCodeLength;
    maxLength = 0;
    int count[kMaxCodeLength + 2] = {};
    for (int s = 0; s < alphabet; ++s) {
      ++count[lengths[s]];
      if (lengths[s] < minLength) minLength = lengths[s];
      if (lengths[s] > maxLength) maxLength = lengths[s];
    }
    int index = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      for (int s = 0; s < alphabet; ++s) {
        if (lengths[s] == length) symbols[index++] = static_cast<uint16_t>(s);
      }
    }
    int32_t code = 0;
    int first = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      // Example: lengths 2,1,3,3 for symbols 0..3 give the order 1,0,2,3. Length 1 gets base 0 and
      // limit 0, so code 0 is symbol 1. Length 2 gets base 1 and limit 2, so code 2 is symbols[1]
      // = 0. Length 3 gets base 4 and limit 7, so codes 6 and 7 are symbols 2 and 3.
      base[length] = code - first;
      code += count[length];
      limit[length] = count[length] ? code - 1 : -1;
      first += count[length];
      code <<= 1;
    }
  }
};

}  // namespace

// Most significant bit first, from a 64-bit window; past the input's end it reads zeros and
// counts them, so every loop that reads ends (each bounded by counts) and the caller sees
// the overrun.
struct Bzip2Decoder::Bits {
  const uint8_t* data;
  size_t size;
  size_t next;      // next byte to load
  uint64_t window;  // unread bits, top-aligned
  int held;         // bits in the window
  uint64_t overrun = 0;

  Bits(std::string_view input, uint64_t bitPos)
      : data(reinterpret_cast<const uint8_t*>(input.data())),
        size(input.size()),
        next(static_cast<size_t>(bitPos / 8)),
        window(0),
        held(0) {
    Refill();
    // Refill loaded from the byte holding bitPos; dropping its leading bitPos % 8 bits puts the
    // next unread bit on top, e.g. bitPos 19 starts at byte 2 and skips 3 bits.
    const int skip = static_cast<int>(bitPos % 8);
    window <<= skip;
    held -= skip;
  }
  void Refill() {
    // Whole bytes are loaded while 8 more bits fit, leaving 57..64 held, so one refill serves any
    // Peek of up to 32 bits.
    while (held <= 56) {
      uint64_t byte = 0;
      if (next < size) {
        byte = data[next];
      } else {
        overrun += 8;
      }
      ++next;
      window |= byte << (56 - held);
      held += 8;
    }
  }
  uint32_t Peek(int n) {  // n <= 32
    if (held < n) Refill();
    return static_cast<uint32_t>(window >> (64 - n));
  }
  void Skip(int n) {
    window <<= n;
    held -= n;
  }
  uint32_t Get(int n) {
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  bool Bit() { return Get(1) != 0; }
  // Consumed bits, as a position in the input; beyond its end when zeros were read.
  uint64_t Position() const {
    // Bits loaded minus bits still held; zero bytes loaded past the end count too, which is what
    // Overran compares against.
    return static_cast<uint64_t>(next) * 8 - static_cast<uint64_t>(held);
  }
  bool Overran() const { return Position() > static_cast<uint64_t>(size) * 8; }
};

Bzip2Decoder::Bzip2Decoder(std::string_view stream, uint64_t outputLimit)
    : input_(stream), outputLimit_(outputLimit) {}

// A failed decoder holds no block memory, and a state other than Reading stops every later Read.
bool Bzip2Decoder::Fail(State state) {
  state_ = state;
  tt_.clear();
  tt_.shrink_to_fit();
  inBlock_ = false;
  return false;
}

bool Bzip2Decoder::ReadHeader(Bits& bits) {
  if (bits.Get(8) != 'B' || bits.Get(8) != 'Z' || bits.Get(8) != 'h') return Fail(State::Malformed);
  const uint32_t level = bits.Get(8);
  if (level < '1' || level > '9' || bits.Overran()) return Fail(State::Malformed);
  // '9' gives 900,000 bytes a block, the most ReadBlock lets a block decode to.
  blockLimit_ = (level - '0') * 100000;
  return true;
}

bool Bzip2Decoder::ReadBlock(Bits& bits) {
  // The 48-bit magic is read as two 24-bit halves because Peek serves at most 32 bits.
  const uint64_t magic = static_cast<uint64_t>(bits.Get(24)) << 24 | bits.Get(24);
  const uint32_t crc = bits.Get(16) << 16 | bits.Get(16);
  if (magic == kEndMagic) {
    // Padding to the byte's end, then nothing.
    const uint64_t end = (bits.Position() + 7) / 8 * 8;
    if (bits.Overran() || crc != streamCrc_ || end != static_cast<uint64_t>(input_.size()) * 8)
      return Fail(State::Malformed);
    state_ = State::Ended;
    return false;
  }
  if (magic != kBlockMagic) return Fail(State::Malformed);
  blockCrcExpected_ = crc;
  if (bits.Bit()) return Fail(State::Malformed);  // randomised
  const uint32_t origin = bits.Get(24);

  // The byte values the block uses.
  uint8_t used[256];
  int usedCount = 0;
  const uint32_t ranges = bits.Get(16);
  for (int range = 0; range < 16; ++range) {
    // Bit 15 of ranges stands for values 0..15, and each set range brings a 16-bit map whose top
    // bit is its lowest value, so used comes out in ascending order.
    if (!(ranges & 0x8000u >> range)) continue;
    const uint32_t values = bits.Get(16);
    for (int v = 0; v < 16; ++v) {
      if (values & 0x8000u >> v) used[usedCount++] = static_cast<uint8_t>(range * 16 + v);
    }
  }
  if (usedCount == 0) return Fail(State::Malformed);
  // Symbols are RUNA, RUNB, move-to-front indices 1..usedCount-1 and end of block: 3 used values
  // give symbols 0..4, 4 ending the block.
  const int alphabet = usedCount + 2;

  const int groups = static_cast<int>(bits.Get(3));
  const int selectorCount = static_cast<int>(bits.Get(15));
  if (groups < 2 || groups > kMaxGroups || selectorCount < 1) return Fail(State::Malformed);
  uint8_t selectors[kMaxSelectors];
  uint8_t order[kMaxGroups];
  for (int g = 0; g < groups; ++g) order[g] = static_cast<uint8_t>(g);
  for (int i = 0; i < selectorCount; ++i) {
    int j = 0;
    // Unary: j one-bits then a zero pick the group at position j of the move-to-front order, which
    // then moves to the front.
    while (bits.Bit()) {
      if (++j >= groups) return Fail(State::Malformed);
    }
    const uint8_t g = order[j];
    for (; j > 0; --j) order[j] = order[j - 1];
    order[0] = g;
    // Selectors past kMaxSelectors are still read, to keep the bit position, but not stored.
    if (i < kMaxSelectors) selectors[i] = g;
  }
  const int selectorsKept = selectorCount < kMaxSelectors ? selectorCount : kMaxSelectors;

  HuffmanTable tables[kMaxGroups];
  for (int g = 0; g < groups; ++g) {
    uint8_t lengths[kMaxAlphabet];
    int length = static_cast<int>(bits.Get(5));
    for (int s = 0; s < alphabet; ++s) {
      for (;;) {
        // Checked before each step and on the 5-bit start, so every stored length is 1..20, which
        // Build's arrays rely on.
        if (length < 1 || length > kMaxCodeLength) return Fail(State::Malformed);
        if (!bits.Bit()) break;
        length += bits.Bit() ? -1 : 1;
      }
      lengths[s] = static_cast<uint8_t>(length);
    }
    tables[g].Build(lengths, alphabet);
  }
  if (bits.Overran()) return Fail(State::Malformed);

  // The symbols: move-to-front indices and runs of the front byte, into tt_.
  uint8_t mtf[256];
  for (int i = 0; i < 256; ++i) mtf[i] = static_cast<uint8_t>(i);
  uint32_t counts[256] = {};
  tt_.clear();
  const int endOfBlock = alphabet - 1;
  int selectorIndex = -1, groupLeft = 0;
  const HuffmanTable* table = nullptr;
  uint32_t run = 0, runStep = 1;  // a pending RUNA/RUNB run: bytes so far, next digit's weight
  for (;;) {
    if (groupLeft == 0) {
      // Every 50 symbols take the next selector; running past the stored ones fails instead of
      // reading an unset entry.
      if (++selectorIndex >= selectorsKept) return Fail(State::Malformed);
      table = &tables[selectors[selectorIndex]];
      groupLeft = kGroupSize;
    }
    --groupLeft;
    int length = table->minLength;
    // Starts at the shortest length and lengthens until the code is within that length's limit; a
    // limit of -1 (no codes of that length) is always passed over.
    uint32_t code = bits.Peek(kMaxCodeLength) >> (kMaxCodeLength - length);
    while (static_cast<int32_t>(code) > table->limit[length]) {
      if (++length > table->maxLength) return Fail(State::Malformed);
      code = bits.Peek(kMaxCodeLength) >> (kMaxCodeLength - length);
    }
    bits.Skip(length);
    const int symbol = table->symbols[static_cast<int32_t>(code) - table->base[length]];
    if (bits.Overran()) return Fail(State::Malformed);

    if (symbol <= 1) {  // RUNA (1 x weight) or RUNB (2 x weight)
      // Bijective base-2 digits, lowest first: RUNA adds the weight, RUNB twice it, so RUNB then
      // RUNA gives 2 + 2 = 4 copies.
      run += runStep << symbol;
      runStep <<= 1;
      if (runStep >= kMaxRunStep) return Fail(State::Malformed);
      if (run > blockLimit_) return Fail(State::Malformed);
      continue;
    }
    if (run > 0) {
      // tt_.size() never exceeds blockLimit_, so the subtraction does not wrap.
      if (run > blockLimit_ - tt_.size()) return Fail(State::Malformed);
      // A run repeats the front of the move-to-front list without changing its order.
      const uint8_t byte = used[mtf[0]];
      counts[byte] += run;
      tt_.insert(tt_.end(), run, byte);
      run = 0;
      runStep = 1;
    }
    if (symbol == endOfBlock) break;
    if (tt_.size() >= blockLimit_) return Fail(State::Malformed);
    // Symbol 2 is index 1 and so on; index 0 only ever comes as a run.
    const int index = symbol - 1;
    const uint8_t value = mtf[index];
    std::memmove(mtf + 1, mtf, static_cast<size_t>(index));
    mtf[0] = value;
    const uint8_t byte = used[value];
    ++counts[byte];
    tt_.push_back(byte);
  }
  const uint32_t count = static_cast<uint32_t>(tt_.size());
  // The origin must name a position in the block, so an empty block fails here.
  if (origin >= count) return Fail(State::Malformed);

  // Inverse BWT: each position's successor, in the high 24 bits.
  uint32_t next[256];
  uint32_t sum = 0;
  for (int b = 0; b < 256; ++b) {
    // next[b] starts at the count of bytes below b: the first row of the sorted column that holds
    // b.
    next[b] = sum;
    sum += counts[b];
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t byte = static_cast<uint8_t>(tt_[i]);
    // Each byte's occurrences keep their block order in the sorted column, so storing i there
    // links each row to its successor; 900,000 positions fit in 24 bits.
    tt_[next[byte]++] |= i << 8;
  }
  tPos_ = tt_[origin] >> 8;
  walkLeft_ = count;
  // Starts all ones; Read compares its complement.
  blockCrc_ = 0xFFFFFFFFu;
  lastByte_ = -1;
  runLength_ = 0;
  repeat_ = 0;
  inBlock_ = true;
  return true;
}

size_t Bzip2Decoder::Emit(char* out, size_t size) {
  size_t n = 0;
  uint32_t crc = blockCrc_;
  while (n < size) {
    // Copies owed by a count can straddle calls, so they are paid out first.
    if (repeat_ > 0) {
      const uint8_t byte = static_cast<uint8_t>(lastByte_);
      while (repeat_ > 0 && n < size) {
        out[n++] = static_cast<char>(byte);
        crc = CrcByte(crc, byte);
        --repeat_;
      }
      continue;
    }
    if (walkLeft_ == 0) break;
    const uint32_t entry = tt_[tPos_];
    const uint8_t byte = static_cast<uint8_t>(entry);
    tPos_ = entry >> 8;
    --walkLeft_;
    // After four equal bytes the next one is a count, owed as repeat_ copies of the last byte: a a
    // a a 2 gives six a's.
    if (runLength_ == 4) {  // the count after four equal bytes
      repeat_ = byte;
      runLength_ = 0;
      continue;
    }
    if (byte == lastByte_) {
      ++runLength_;
    } else {
      lastByte_ = byte;
      runLength_ = 1;
    }
    out[n++] = static_cast<char>(byte);
    crc = CrcByte(crc, byte);
  }
  // A block may be drained over many Reads, so its CRC so far is kept between calls.
  blockCrc_ = crc;
  return n;
}

size_t Bzip2Decoder::Read(char* out, size_t size) {
  size_t done = 0;
  while (done < size && state_ == State::Reading) {
    if (inBlock_) {
      // produced_ never exceeds outputLimit_, so room does not wrap.
      const uint64_t room = outputLimit_ - produced_;
      const size_t want = size - done < room ? size - done : static_cast<size_t>(room);
      if (want > 0) {
        const size_t n = Emit(out + done, want);
        done += n;
        produced_ += n;
        if (n == want) continue;
      } else {
        // No room left: one more byte of this block would go past the limit.
        char probe;
        // A one-byte probe tells a block ending exactly at the limit (Emit gives 0) from one that
        // would pass it.
        if (Emit(&probe, 1) == 1) {
          Fail(State::OverLimit);
          break;
        }
      }
      // The block's bytes are all out.
      if (~blockCrc_ != blockCrcExpected_) {
        Fail(State::Malformed);
        break;
      }
      // Stream CRC: rotated left one bit, then XORed with the block's CRC.
      streamCrc_ = (streamCrc_ << 1 | streamCrc_ >> 31) ^ blockCrcExpected_;
      inBlock_ = false;
      continue;
    }
    // The header is read only once, through started_, and bitPos_ is written back after the block.
    Bits bits(input_, bitPos_);
    if (!started_) {
      started_ = true;
      if (!ReadHeader(bits)) break;
    }
    const bool more = ReadBlock(bits);
    bitPos_ = bits.Position();
    if (!more) break;
  }
  return done;
}
