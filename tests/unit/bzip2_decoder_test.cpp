// Tests of src/update/bzip2_decoder.cpp.
// The bzip2 decoder on streams the bzip2 tool wrote (checked in below), on streams the test
// writer makes, and on damage of each kind its rules name.
#include "update/bzip2_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bzip2_writer.h"

namespace {

using State = Bzip2Decoder::State;
using bzip2_writer::BitWriter;
using bzip2_writer::Compress;
using bzip2_writer::FromHex;
using bzip2_writer::Words;

// Made with `bzip2 -9` (kThreeBlocks: `bzip2 -1`) from the texts below.
const char* const kHello =
    "425a683931415926535954a49784000002d180001040040644908020003100302068620049d4b21f3f177245"
    "38509054a49784";

const char* const kWords =
    "425a6839314159265359173f443a00039e51800010400036efce105004181544bbddd4c760c253d0aa81a001"
    "4c98990646093292a8034009a9544f4d40c23054d52a68d018258dfd1c299f8aa30b3b692762ac6151c6d208"
    "9a40110cb94050516a2742439713b10ed974823a72938cd048b8c8e33538cb3385d2a197284cec2e9c2a9394"
    "24322124e905da70b8cb255855d54ecaa4e68c4869cb10014e08f7efd27e3f0f86a112219256dd2edc87992b"
    "c5dbc39790e672939f4b94d5db45722f44d4ad2a144e5e0d277465669aed8f1d6e749c98264a65dcb91417c9"
    "de839e4d523b733976f212a28751cf3cef279bbba71e4d4c0b75c937ade771d65d30d28e34e9656d92ab5bdc"
    "46aa2946a8d19206a40aba941d38327424ec3d9cd48b589cd4efb7d9d8511011ca07ef6c6f8d8d790b9138e0"
    "b6b66c3636acc5b5dc34388565052b3e98d37215a85e14e5e7fb78c2ddb86ed8b0296421215b613b8549eb84"
    "e3b577a94e57c244942f2d236e9a98adb3a15612426bb5c4579a210ba3c79ef5a6655b237a8439879e28467a"
    "e88e7160f22a20b85ca6df8031f8c67a667b3a42b6d594155698a14ada58ad5a9456aad58acf2ccec33cb1bf"
    "7667186e9bdecca550ac3d317a92e617d85d2a5d82f992eb25bae5c20284219a172e6b2ae52494495ad1265d"
    "a1cb4363499455d928249cea24cb890530c22422b24ed3942114d2a34312e29b624149472ae2190ad0d4e5c7"
    "cf1be88a6170a287d70db8e0b4a5294aa6ad594caff177245385090173f443a0";

const char* const kRuns =
    "425a683931415926535905f32f280000034101e0003e0000800008200021b54c34d420c988cd70d691193872"
    "885dd1c9657c5dc914e1424017ccbca0";

const char* const kThreeBlocks =
    "425a6831314159265359ce714a1900078281803ffffff03000f8028000032641400001932029550d03268034"
    "69ac81565b540ab7281560a055bd40ab8281571502ae4a055cd40ab1502ac940ab1902ae920559c81575902a"
    "ed2055de40abc481579902af52055ee40abe4815692055f640abf48156b2055fcc50564994d66bc51bf0c016"
    "8780600ffffffc0c003e00a00000c99050000064c80a554340c9a00d1a6b2055b240ab6c8156e902ac240ab7"
    "c81570902ae32055ca40ab9c81563205594815699a81575502aeca055dd40abc281579502af4a055ed40abe2"
    "81568a0558c8157d902afd2055ac8157f314159265359aba5f12e0052b101803ffffff03000db4450000064c"
    "8135550034c86832014aa81a0d3201a68fd20ab6482adb20ab7482adf228704aa1c52a8724aa1cd2a8749055"
    "d082ac482aea41564415664157620abb9055e082af24157a20abd9055f082ac74210d52a87d4aa1f92a87f17"
    "7245385090cc4806ce";

// 250,000 bytes of the alphabet over and over: three blocks of 100 kB blocks.
std::string Alphabets() {
  std::string text;
  while (text.size() < 250000) text += "abcdefghijklmnopqrstuvwxyz";
  // The loop adds 26 bytes at a time and stops at 250,016 (9,616 copies), so resize trims the last
  // 16 to give exactly 250,000 bytes.
  text.resize(250000);
  return text;
}

// Runs around the run-length step's edges: 1000, 1, 4, 259 and 260 equal bytes.
std::string Runs() {
  // 1,524 bytes in all, and each run is followed by a different byte, so no two runs merge.
  return std::string(1000, 'a') + "b" + std::string(4, 'c') + std::string(259, 'd') +
         std::string(260, 'e');
}

struct Decoded {
  std::string bytes;
  State state;
};

// Reads the whole stream through Read in pieces of `piece` bytes, with output capped at `limit`
// (16,777,216 by default), and returns what came out along with the final state.
Decoded Decode(const std::string& stream, uint64_t limit = 1ull << 24, size_t piece = 4096) {
  Bzip2Decoder decoder(stream, limit);
  Decoded out{"", State::Reading};
  std::vector<char> buffer(piece);
  for (;;) {
    const size_t n = decoder.Read(buffer.data(), piece);
    out.bytes.append(buffer.data(), n);
    // A short read ends the loop, whether the stream ended, failed or hit the limit. When the
    // output is an exact multiple of piece, one extra call returns 0 and ends it.
    if (n < piece) break;
  }
  out.state = decoder.state();
  // produced() must count exactly the bytes handed out across all the reads.
  EXPECT_EQ(decoder.produced(), out.bytes.size());
  return out;
}

TEST(Bzip2Decoder, ReadsWhatTheBzip2ToolWrote) {
  const struct {
    const char* name;
    std::string stream, text;
  } cases[] = {
      {"hello", FromHex(kHello), "hello, world\n"},
      {"words", FromHex(kWords), Words()},
      {"runs", FromHex(kRuns), Runs()},
      {"three blocks", FromHex(kThreeBlocks), Alphabets()},
  };
  for (const auto& c : cases) {
    // A piece of 1 makes the decoder stop and resume after every byte, 7 puts the stops at uneven
    // places, and 1 << 20 (1,048,576) is larger than any text here, so one call takes it all.
    for (size_t piece : {1, 7, 4096, 1 << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Decoded d = Decode(c.stream, 1ull << 24, piece);
      EXPECT_EQ(d.state, State::Ended);
      EXPECT_TRUE(d.bytes == c.text);
    }
  }
}

// The writer the patch tests build with, checked against the decoder (and the decoder
// against more shapes of input than the fixtures have).
TEST(Bzip2Decoder, ReadsWhatTheTestWriterWrote) {
  std::string everyByte, noise;
  // 7 is odd, so i * 7 modulo 256 passes through all 256 byte values once for i from 0 to 255,
  // then again.
  for (int i = 0; i < 512; ++i) everyByte.push_back(static_cast<char>(i * 7));
  uint32_t x = 12345;
  // A fixed-seed linear congruential sequence keeps the top byte of each step, so the same 5,000
  // bytes of noise come out on every run.
  for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((x = x * 69069 + 1) >> 24));
  // In bzip2's first run-length step, four equal bytes are followed by a count of 0 to 255 more.
  // So 3, 4 and 5 straddle the start of a run, 259 is the longest single run, and 260 spills a
  // byte into the next one.
  for (const std::string& text : {std::string(), std::string("x"), std::string(3, 'a'),
                                  std::string(4, 'a'), std::string(5, 'a'), std::string(259, 'a'),
                                  std::string(260, 'a') + "b", Runs(), everyByte, noise, Words()}) {
    SCOPED_TRACE("bytes: " + std::to_string(text.size()));
    const Decoded d = Decode(Compress(text));
    EXPECT_EQ(d.state, State::Ended);
    EXPECT_TRUE(d.bytes == text);
  }
  // Blocks smaller than the header's size, and the stream CRC over many of them.
  const Decoded blocks = Decode(Compress(Words(), 9, 300));
  EXPECT_EQ(blocks.state, State::Ended);
  EXPECT_TRUE(blocks.bytes == Words());
}

TEST(Bzip2Decoder, RefusesDamageOfEachKind) {
  const std::string hello = FromHex(kHello);  // header 0-3, block magic 4-9, CRC 10-13
  // Each case copies the valid stream and applies one change to it.
  const auto with = [&](const std::function<void(std::string&)>& change) {
    std::string s = hello;
    change(s);
    return s;
  };
  // Besides the listed offsets, ':' is the character after '9', and the top bit of byte 14 is the
  // first bit after the block CRC, where the randomised flag sits. Even a whole second valid
  // stream after the end is refused.
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"empty", ""},
      {"header only", "BZh9"},
      {"not BZh", with([](std::string& s) { s[2] = 'H'; })},
      {"block size 0", with([](std::string& s) { s[3] = '0'; })},
      {"block size past 9", with([](std::string& s) { s[3] = ':'; })},
      {"block magic", with([](std::string& s) { s[9] ^= 1; })},
      {"block CRC", with([](std::string& s) { s[13] ^= 1; })},
      {"randomised block", with([](std::string& s) { s[14] |= '\x80'; })},
      {"stream CRC", with([](std::string& s) { s.back() ^= 1; })},
      {"cut short", hello.substr(0, hello.size() - 1)},
      {"a byte after the end", hello + '\0'},
      {"a second stream after the end", hello + hello},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.stream).state, State::Malformed);
  }
}

// A block of one 'a' written field by field, each field as given.
struct Crafted {
  // ranges sets one bit per group of 16 byte values in use, highest bit first, and values sets one
  // bit per byte within the group. 'a' (0x61) is in group 6, giving bit 15 − 6 = 9 (0x0200), and
  // its offset 1 gives bit 14 (0x4000).
  uint32_t randomised = 0, origin = 0, ranges = 0x0200, values = 0x4000;  // 'a' = 0x61
  // One byte value in use makes three symbols (RUNA, RUNB, end of block). Each table gives all
  // three length 2, so they are coded as 0, 1 and 2 in two bits.
  uint32_t groups = 2, selectors = 1, firstLength = 2;
  std::vector<uint32_t> symbols = {0, 2};  // RUNA (one 'a'), end of block

  std::string Stream() const {
    BitWriter w;
    for (char c : std::string("BZh9")) w.Put(static_cast<unsigned char>(c), 8);
    w.Put(0x314159, 24);
    w.Put(0x265359, 24);
    w.Put(bzip2_writer::Crc("a"), 32);
    w.Put(randomised, 1);
    // The origin must be below the block's length, which is 1 here, so 0 is the only valid value.
    w.Put(origin, 24);
    w.Put(ranges, 16);
    // The value word is written only when ranges is nonzero; the default sets one bit, which needs
    // exactly one word.
    if (ranges) w.Put(values, 16);
    w.Put(groups, 3);
    w.Put(selectors, 15);
    // Each selector is a single 0 bit, which chooses the first table.
    for (uint32_t i = 0; i < selectors; ++i) w.Put(0, 1);
    for (uint32_t g = 0; g < groups; ++g) {
      w.Put(firstLength, 5);
      // After a table's starting length, a 0 bit per symbol keeps that length; three such bits
      // cover the three symbols.
      for (int s = 0; s < 3; ++s) w.Put(0, 1);
    }
    for (uint32_t s : symbols) w.Put(s, 2);
    w.Put(0x177245, 24);
    w.Put(0x385090, 24);
    // With a single block, the stream CRC equals the block's CRC, since it starts at 0 and is
    // rotated left by one before each block CRC is XORed in.
    w.Put(bzip2_writer::Crc("a"), 32);
    return w.Finish();
  }
};

TEST(Bzip2Decoder, ChecksEveryCountOfABlock) {
  const Decoded plain = Decode(Crafted().Stream());
  EXPECT_EQ(plain.state, State::Ended);
  EXPECT_EQ(plain.bytes, "a");

  const auto changed = [](const std::function<void(Crafted&)>& change) {
    Crafted c;
    change(c);
    return c.Stream();
  };
  // 21 RUNA digits would stand for 2^21 − 1 = 2,097,151 copies.
  std::vector<uint32_t> longRun(21, 0);  // 21 RUNA digits: past libbz2's 20
  longRun.push_back(2);
  // The table counts go outside 2 to 6 and the code lengths outside 1 to 20.
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"randomised", changed([](Crafted& c) { c.randomised = 1; })},
      {"origin at the count", changed([](Crafted& c) { c.origin = 1; })},
      {"no byte value used", changed([](Crafted& c) { c.ranges = 0; })},
      {"one table", changed([](Crafted& c) { c.groups = 1; })},
      {"seven tables", changed([](Crafted& c) { c.groups = 7; })},
      {"no selector", changed([](Crafted& c) { c.selectors = 0; })},
      {"code length 0", changed([](Crafted& c) { c.firstLength = 0; })},
      {"code length 21", changed([](Crafted& c) { c.firstLength = 21; })},
      {"run of 21 digits", changed([&](Crafted& c) { c.symbols = longRun; })},
      {"no end of block", changed([](Crafted& c) { c.symbols = {0}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.stream).state, State::Malformed);
  }
}

// A block larger than the header's block size, however well it decodes otherwise.
TEST(Bzip2Decoder, RefusesABlockPastTheHeadersSize) {
  std::string text;
  uint32_t x = 7;
  while (text.size() < 100001) text.push_back(static_cast<char>((x = x * 69069 + 1) >> 24));
  // Level 1 allows 100,000 bytes per block, so one block of 100,001 is one byte too many. Level 2
  // allows 200,000, and the same block decodes.
  EXPECT_EQ(Decode(Compress(text, 1, text.size())).state, State::Malformed);
  const Decoded two = Decode(Compress(text, 2, text.size()));
  EXPECT_EQ(two.state, State::Ended);
  EXPECT_TRUE(two.bytes == text);
}

// A single flipped bit anywhere, and a cut anywhere: the stream never ends well with
// other bytes than it holds.
TEST(Bzip2Decoder, NoFlippedBitOrCutPassesWithOtherBytes) {
  for (const auto& [stream, text] : {std::pair(FromHex(kHello), std::string("hello, world\n")),
                                     std::pair(FromHex(kRuns), Runs())}) {
    for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
      std::string damaged = stream;
      // bit / 8 picks the byte and bit % 8 the bit within it, so every bit of the stream is
      // flipped, one at a time.
      damaged[bit / 8] ^= static_cast<char>(1 << bit % 8);
      const Decoded d = Decode(damaged);
      // A flip may still end well, but then the bytes must be exactly the text.
      if (d.state == State::Ended) {
        EXPECT_TRUE(d.bytes == text) << "bit " << bit;
      }
    }
    // Every strict prefix, the empty one included, must fail to end.
    for (size_t size = 0; size < stream.size(); ++size)
      EXPECT_NE(Decode(stream.substr(0, size)).state, State::Ended) << "cut at " << size;
  }
}

TEST(Bzip2Decoder, StopsAtTheOutputLimit) {
  const std::string three = FromHex(kThreeBlocks);
  // The 13 bytes of hello pass a limit of 13 but stop at 12 with 12 produced. A limit of 0 stops
  // any non-empty text at once, yet an empty text ends well. Output stops at the limit itself, not
  // at a block's end.
  const struct {
    std::string stream;
    uint64_t limit;
    State state;
    size_t produced;
  } cases[] = {
      {FromHex(kHello), 13, State::Ended, 13},   {FromHex(kHello), 12, State::OverLimit, 12},
      {FromHex(kHello), 0, State::OverLimit, 0}, {Compress(""), 0, State::Ended, 0},
      {three, 250000, State::Ended, 250000},     {three, 249999, State::OverLimit, 249999},
      {three, 99981, State::OverLimit, 99981},  // the first block's end: the next has more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const Decoded d = Decode(c.stream, c.limit);
    EXPECT_EQ(d.state, c.state);
    EXPECT_EQ(d.bytes.size(), c.produced);
  }
}

}  // namespace
