#pragma once
// A small bzip2 writer and a BSDIFF40 patch builder for the tests: streams and patches made
// in the test itself, so any control entry, block content or damage can be written without
// the bzip2 and bsdiff tools. Meant for inputs of a few KiB: the BWT sorts rotations plainly,
// and each block has one Huffman table of equal lengths (given twice, as a block needs two).
// What it writes is ordinary bzip2: libbz2 reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace bzip2_writer {

class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      current_ = static_cast<uint8_t>(current_ << 1 | (value >> i & 1));
      if (++held_ == 8) {
        bytes_.push_back(static_cast<char>(current_));
        held_ = 0;
        current_ = 0;
      }
    }
  }
  std::string Finish() {
    if (held_ > 0) Put(0, 8 - held_);
    return bytes_;
  }

 private:
  std::string bytes_;
  uint8_t current_ = 0;
  int held_ = 0;
};

inline uint32_t Crc(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

// The initial run-length step: runs of 4 to 259 equal bytes as 4 bytes and a count.
inline std::string RunLengthEncode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    size_t run = 1;
    while (i + run < in.size() && in[i + run] == in[i] && run < 259) ++run;
    if (run >= 4) {
      out.append(4, in[i]);
      out.push_back(static_cast<char>(run - 4));
    } else {
      out.append(run, in[i]);
    }
    i += run;
  }
  return out;
}

// One block of `data` (at most 900,000 bytes after the run-length step).
inline void WriteBlock(BitWriter& w, const std::string& data) {
  const std::string block = RunLengthEncode(data);
  const size_t n = block.size();
  std::vector<uint32_t> rotations(n);
  std::iota(rotations.begin(), rotations.end(), 0u);
  const std::string twice = block + block;  // rotation r is twice[r, r + n)
  std::sort(rotations.begin(), rotations.end(), [&](uint32_t a, uint32_t b) {
    return std::memcmp(twice.data() + a, twice.data() + b, n) < 0;
  });
  std::string last(n, '\0');
  uint32_t origin = 0;
  for (size_t i = 0; i < n; ++i) {
    if (rotations[i] == 0) origin = static_cast<uint32_t>(i);
    last[i] = block[(rotations[i] + n - 1) % n];
  }

  bool used[256] = {};
  for (unsigned char c : block) used[c] = true;
  int index[256], usedCount = 0;
  for (int v = 0; v < 256; ++v) index[v] = used[v] ? usedCount++ : -1;

  // Move-to-front, zero runs as RUNA (0) / RUNB (1), index j as j + 1, end of block.
  std::vector<int> symbols;
  std::vector<int> order(static_cast<size_t>(usedCount));
  std::iota(order.begin(), order.end(), 0);
  uint32_t zeros = 0;
  auto flush = [&] {
    while (zeros > 0) {
      if (zeros & 1) {
        symbols.push_back(0);
        zeros = (zeros - 1) / 2;
      } else {
        symbols.push_back(1);
        zeros = (zeros - 2) / 2;
      }
    }
  };
  for (unsigned char c : last) {
    const auto at = std::find(order.begin(), order.end(), index[c]);
    const int j = static_cast<int>(at - order.begin());
    if (j == 0) {
      ++zeros;
      continue;
    }
    flush();
    std::rotate(order.begin(), at, at + 1);
    symbols.push_back(j + 1);
  }
  flush();
  const int alphabet = usedCount + 2;
  symbols.push_back(alphabet - 1);

  int length = 1;
  while ((1 << length) < alphabet) ++length;

  w.Put(0x314159, 24);
  w.Put(0x265359, 24);
  w.Put(Crc(data), 32);
  w.Put(0, 1);  // not randomised
  w.Put(origin, 24);
  uint32_t ranges = 0;
  for (int r = 0; r < 16; ++r) {
    for (int v = 0; v < 16; ++v) {
      if (used[r * 16 + v]) ranges |= 0x8000u >> r;
    }
  }
  w.Put(ranges, 16);
  for (int r = 0; r < 16; ++r) {
    if (!(ranges & 0x8000u >> r)) continue;
    uint32_t values = 0;
    for (int v = 0; v < 16; ++v) {
      if (used[r * 16 + v]) values |= 0x8000u >> v;
    }
    w.Put(values, 16);
  }
  const size_t selectors = (symbols.size() + 49) / 50;
  w.Put(2, 3);
  w.Put(static_cast<uint32_t>(selectors), 15);
  for (size_t i = 0; i < selectors; ++i) w.Put(0, 1);  // table 0 each time
  for (int table = 0; table < 2; ++table) {
    w.Put(static_cast<uint32_t>(length), 5);
    for (int s = 0; s < alphabet; ++s) w.Put(0, 1);  // every length the same
  }
  for (int s : symbols) w.Put(static_cast<uint32_t>(s), length);
}

// A whole stream of `data` in one block (none when empty); level is the header's digit.
inline std::string Compress(const std::string& data, int level = 9) {
  BitWriter w;
  w.Put('B', 8);
  w.Put('Z', 8);
  w.Put('h', 8);
  w.Put(static_cast<uint32_t>('0' + level), 8);
  uint32_t combined = 0;
  if (!data.empty()) {
    WriteBlock(w, data);
    combined = (combined << 1 | combined >> 31) ^ Crc(data);
  }
  w.Put(0x177245, 24);
  w.Put(0x385090, 24);
  w.Put(combined, 32);
  return w.Finish();
}

// bsdiff's 8-byte integer.
inline std::string Offt(int64_t value) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (value < 0) magnitude |= 1ull << 63;
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(magnitude >> (8 * i) & 0xFF));
  return out;
}

struct Entry {
  int64_t add, copy, seek;
};

inline std::string ControlBytes(const std::vector<Entry>& entries) {
  std::string bytes;
  for (const Entry& e : entries) bytes += Offt(e.add) + Offt(e.copy) + Offt(e.seek);
  return bytes;
}

// A patch from its three blocks' streams, already compressed.
inline std::string PatchFromStreams(const std::string& control, const std::string& diff,
                                    const std::string& extra, int64_t newSize) {
  return "BSDIFF40" + Offt(static_cast<int64_t>(control.size())) +
         Offt(static_cast<int64_t>(diff.size())) + Offt(newSize) + control + diff + extra;
}

inline std::string Patch(const std::vector<Entry>& entries, const std::string& diff,
                         const std::string& extra, int64_t newSize) {
  return PatchFromStreams(Compress(ControlBytes(entries)), Compress(diff), Compress(extra),
                          newSize);
}

inline std::string FromHex(const char* hex) {
  std::string bytes;
  for (const char* p = hex; p[0] && p[1]; p += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  return bytes;
}

// 600 words drawn by a linear congruential generator: text whose blocks take several
// Huffman tables (the fixtures made with the bzip2 and bsdiff tools start from it).
inline std::string Words() {
  const char* const words[] = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",
                               "eta",   "theta", "iota",  "kappa", "lambda",  "mu"};
  std::string text;
  uint64_t x = 1;
  for (int i = 0; i < 600; ++i) {
    x = (x * 1103515245 + 12345) % (1ull << 31);
    text += words[(x >> 16) % 12];
    text += x % 7 == 0 ? '\n' : ' ';
  }
  return text;
}

}  // namespace bzip2_writer
