// Tests of src/update/bspatch.cpp.
// The patch applier on a patch Debian's bsdiff wrote (checked in below), on patches built
// here entry by entry, and, where the bsdiff tool is installed, on pairs it diffs now.
#include "update/bspatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "bzip2_writer.h"

namespace {

using bzip2_writer::Compress;
using bzip2_writer::ControlBytes;
using bzip2_writer::Entry;
using bzip2_writer::FromHex;
using bzip2_writer::Offt;
using bzip2_writer::Patch;
using bzip2_writer::PatchFromStreams;
using bzip2_writer::Words;

// Output sink that keeps every accepted byte in data, counts calls in writes and records the
// largest piece asked for in largest, so tests can check both the content and how ApplyPatch
// splits its output.
class CollectedOutput : public PatchOutput {
 public:
  // failAtWrite is the 1-based number of the call that fails; the default 0 never matches, because
  // writes is already at least 1 when compared.
  explicit CollectedOutput(size_t failAtWrite = 0) : failAt_(failAtWrite) {}
  bool Write(const char* bytes, size_t size) override {
    ++writes;
    largest = size > largest ? size : largest;
    // The failing call is counted but its bytes are not kept, so data holds only what the earlier
    // calls delivered.
    if (writes == failAt_) return false;
    data.append(bytes, size);
    return true;
  }
  std::string data;
  size_t writes = 0, largest = 0;

 private:
  size_t failAt_;
};

// Each byte is the top 8 bits of the next 32-bit state x * 69069 + 1, so the same seed and size
// always give the same bytes.
std::string Noise(size_t size, uint32_t seed) {
  std::string bytes;
  for (uint32_t x = seed; bytes.size() < size;)
    bytes.push_back(static_cast<char>((x = x * 69069 + 1) >> 24));
  return bytes;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is not
  // matched again and the loop ends.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Made with Debian's `bsdiff` from Words() to WordsEdited().
const char* const kWordsPatch =
    "42534449464634309d000000000000007200000000000000c90c000000000000425a6839314159265359d8de"
    "5589000036fff5ffce7d0140b452245a10800228400008d000040000201000040090002000684420d0000006"
    "468686868244a8d00000d00001a3ca1022288420b060155726b81eadd39deca53a79e9cd92968efe57254011"
    "7c6ce0cd0fbaca6fcfcfb12aa85268f0c1f683f338314f095201089ea8424292491362503b0c2fb485264308"
    "9c25fc5dc914e1424363795624425a6839314159265359775fae690000047fd86f00c1a4030a048040188180"
    "081819180026100010002000543540d0190001818a0c9400687a83d434000800d109260001084a12410a8ed6"
    "a7c56b2bb050fe66e1b285beecad73e487c92301c234f646881400987e2ee48a70a120eebf5cd2425a683931"
    "41592653597769f4cb00004cd580001060002082262d5e102000722bd469a6468646112a7a81a6847ea8e788"
    "4bd9c30a9c009801300250e23e47a8d45d22155a1b009b809edcf4f1e5d5b7f5bd99ed6c664f86430afc58e4"
    "5dc914e14241dda7d32c";

std::string WordsEdited() {
  const std::string changed = ReplaceAll(ReplaceAll(Words(), "gamma", "GAMMA!"), "mu ", "nu ");
  std::string lines;
  for (int i = 0; i < 3; ++i) lines += "inserted line\n";
  // Keeps changed[0, 2500) with three inserted lines after byte 1000 and drops changed[2500,
  // 2600); substr throws if changed is shorter than 2600 bytes.
  return changed.substr(0, 1000) + lines + changed.substr(1000, 1500) + changed.substr(2600);
}

// 4000 bytes of old file and a new one of 4000 made of two entries: 1500 bytes added to
// old 0..1500 and 500 extra bytes, the old position moved to 1600; 1000 bytes added to old
// 1600..2600, 1000 extra bytes, moved back to 2000.
struct Base {
  std::string old = Noise(4000, 1);
  // Each Entry is {add, copy, seek}: 0 + 1500 + 100 puts the old position at 1600, then 1600 +
  // 1000 - 600 brings it to 2000.
  std::vector<Entry> entries = {{1500, 500, 100}, {1000, 1000, -600}};
  std::string diff, extra;
  int64_t newSize = 4000;
  Base() {
    // One diff byte per added byte (1500 + 1000); only every 97th is nonzero, set to the low byte
    // of its index, so most added bytes equal the old ones.
    diff.assign(2500, '\0');
    for (size_t i = 0; i < diff.size(); i += 97) diff[i] = static_cast<char>(i);
    while (extra.size() < 1500) extra += "extra bytes ";
    extra.resize(1500);
  }
  // Replays the entries by hand: added bytes are old plus diff modulo 256 through the char cast,
  // and copied bytes come from extra in order.
  std::string Expected() const {
    std::string out;
    for (size_t i = 0; i < 1500; ++i) out.push_back(static_cast<char>(old[i] + diff[i]));
    out += extra.substr(0, 500);
    for (size_t i = 0; i < 1000; ++i)
      out.push_back(static_cast<char>(old[1600 + i] + diff[1500 + i]));
    out += extra.substr(500);
    return out;
  }
  std::string Build() const { return Patch(entries, diff, extra, newSize); }
};

TEST(ApplyPatch, AppliesAPatchBsdiffWrote) {
  const std::string patch = FromHex(kWordsPatch);
  const std::string expected = WordsEdited();
  ASSERT_TRUE(LooksLikePatch(patch));
  CollectedOutput out;
  EXPECT_EQ(ApplyPatch(Words(), patch, expected.size(), out), PatchResult::Applied);
  EXPECT_TRUE(out.data == expected);
  // The same patch on another old file: the bytes differ, the entries still fit.
  std::string otherOld = Words();
  // Flipping one bit at byte 10 changes an added byte, since added output is old plus diff, while
  // every length and seek stays in range.
  otherOld[10] ^= 1;
  CollectedOutput other;
  EXPECT_EQ(ApplyPatch(otherOld, patch, expected.size(), other), PatchResult::Applied);
  EXPECT_FALSE(other.data == expected);
  // Its size must be the one expected.
  CollectedOutput wrong;
  // The header's new size is compared with the expected one before anything is written, hence zero
  // writes.
  EXPECT_EQ(ApplyPatch(Words(), patch, expected.size() + 1, wrong), PatchResult::WrongSize);
  EXPECT_EQ(wrong.writes, 0u);
}

TEST(ApplyPatch, AppliesEntriesAsBsdiffMeansThem) {
  const Base base;
  CollectedOutput out;
  EXPECT_EQ(ApplyPatch(base.old, base.Build(), base.newSize, out), PatchResult::Applied);
  EXPECT_TRUE(out.data == base.Expected());

  // Entries that write nothing are allowed, up to newSize / 8 + 2 entries in all.
  Base zeros = base;
  // 500 empty entries plus the two real ones make 502, exactly 4000 / 8 + 2, the most the bound
  // allows.
  zeros.entries.insert(zeros.entries.begin(), 500, Entry{0, 0, 0});  // 502 entries
  CollectedOutput zerosOut;
  EXPECT_EQ(ApplyPatch(base.old, zeros.Build(), base.newSize, zerosOut), PatchResult::Applied);
  EXPECT_TRUE(zerosOut.data == base.Expected());

  // An empty new file: no entries, three empty blocks.
  CollectedOutput empty;
  // Even with no entries, the header and three compressed empty blocks take bytes, and any
  // positive patch size is more than half of a new size of 0.
  EXPECT_EQ(ApplyPatch(base.old, Patch({}, "", "", 0), 0, empty), PatchResult::Malformed)
      << "a patch of 0 bytes' worth is more than half of nothing";
}

TEST(ApplyPatch, RefusesWhatTheRulesRefuseAndNoMore) {
  const Base base;
  // Rebuilds the patch from base with only the entries replaced, so each such case differs from
  // good in its control block alone.
  const auto entries = [&](std::vector<Entry> e) {
    Base b = base;
    b.entries = std::move(e);
    return b.Build();
  };
  const auto blocks = [&](const std::string& diff, const std::string& extra) {
    return Patch(base.entries, diff, extra, base.newSize);
  };
  const std::string good = base.Build();
  // The compressed blocks are kept apart so header() can pair them with forged lengths; two
  // entries of three 8-byte numbers make 48 control bytes, so the 47-byte cut below leaves the
  // second entry one byte short.
  const std::string control = Compress(ControlBytes(base.entries));
  const std::string diff = Compress(base.diff), extra = Compress(base.extra);
  // A header is the 8-byte magic and three 8-byte numbers, 32 bytes, which is why 31 bytes is too
  // short; the blocks after it stay well formed so only the lengths are under test.
  const auto header = [&](int64_t controlLength, int64_t diffLength, int64_t newSize) {
    return "BSDIFF40" + Offt(controlLength) + Offt(diffLength) + Offt(newSize) + control + diff +
           extra;
  };
  // Byte 12 of a bzip2 stream lies in the first block's stored CRC, after the 4-byte stream header
  // and 6-byte block magic, so the data still decodes but fails its CRC check.
  std::string badDiffCrc = diff;
  badDiffCrc[12] ^= 1;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // 501 empty entries plus the two real ones make 503, one past the 502 that 4000 / 8 + 2 allows.
  std::vector<Entry> tooMany(501, Entry{0, 0, 0});  // 503 in all
  tooMany.insert(tooMany.end(), base.entries.begin(), base.entries.end());

  // Seeks follow the old position, which is 2600 after the second entry's 1000 added bytes: -2600
  // reaches 0 and 1400 reaches 4000, both allowed, while -2601 and 1401 leave [0, 4000]; a first
  // seek of 2400 starts the second add at 3900, whose 1000 bytes pass the end.
  const struct {
    const char* name;
    std::string patch;
    PatchResult result;
  } cases[] = {
      {"not BSDIFF40", "BSDIFF41" + good.substr(8), PatchResult::Malformed},
      {"shorter than a header", good.substr(0, 31), PatchResult::Malformed},
      {"control length negative", header(-1, diff.size(), 4000), PatchResult::Malformed},
      {"control length past the patch", header(good.size(), 0, 4000), PatchResult::Malformed},
      {"diff length past the patch", header(control.size(), good.size(), 4000),
       PatchResult::Malformed},
      {"lengths whose sum overflows", header(kMax, kMax, 4000), PatchResult::Malformed},
      {"another new size", header(control.size(), diff.size(), 4001), PatchResult::WrongSize},
      {"a negative new size", header(control.size(), diff.size(), -4000), PatchResult::WrongSize},
      {"add negative", entries({{-1, 500, 100}, {1000, 1000, -600}}), PatchResult::Malformed},
      {"copy negative", entries({{1500, -1, 100}, {1000, 1000, -600}}), PatchResult::Malformed},
      {"add past the new size", entries({{4001, 0, 0}}), PatchResult::Malformed},
      {"copy past the new size", entries({{1500, 2501, 0}}), PatchResult::Malformed},
      {"huge add", entries({{kMax, 0, 0}}), PatchResult::Malformed},
      {"huge copy", entries({{1500, kMax, 0}}), PatchResult::Malformed},
      {"add past the old file's end", entries({{1500, 500, 2400}, {1000, 1000, 0}}),
       PatchResult::Malformed},
      {"seek before the old file", entries({{1500, 500, 100}, {1000, 1000, -2601}}),
       PatchResult::Malformed},
      {"seek past the old file", entries({{1500, 500, 100}, {1000, 1000, 1401}}),
       PatchResult::Malformed},
      {"seek to the old file's start", entries({{1500, 500, 100}, {1000, 1000, -2600}}),
       PatchResult::Applied},
      {"seek to the old file's end", entries({{1500, 500, 100}, {1000, 1000, 1400}}),
       PatchResult::Applied},
      {"huge seek back", entries({{1500, 500, 100}, {1000, 1000, -kMax}}), PatchResult::Malformed},
      {"huge seek on", entries({{1500, 500, 100}, {1000, 1000, kMax}}), PatchResult::Malformed},
      {"entries ending early", entries({{1500, 500, 100}}), PatchResult::Malformed},
      {"an entry after the new size", entries({{1500, 500, 100}, {1000, 1000, -600}, {0, 0, 0}}),
       PatchResult::Malformed},
      {"an entry cut short",
       PatchFromStreams(Compress(ControlBytes(base.entries).substr(0, 47)), diff, extra, 4000),
       PatchResult::Malformed},
      {"more entries than newSize / 8 + 2", entries(tooMany), PatchResult::Malformed},
      {"diff bytes left over", blocks(base.diff + '\0', base.extra), PatchResult::Malformed},
      {"diff bytes missing", blocks(base.diff.substr(1), base.extra), PatchResult::Malformed},
      {"extra bytes left over", blocks(base.diff, base.extra + 'x'), PatchResult::Malformed},
      {"extra bytes missing", blocks(base.diff, base.extra.substr(1)), PatchResult::Malformed},
      {"diff block's CRC", PatchFromStreams(control, badDiffCrc, extra, 4000),
       PatchResult::Malformed},
      {"a byte after the extra block", good + '\0', PatchResult::Malformed},
  };
  // Every case uses the same 4000-byte old file and an expected new size of 4000, so only the
  // patch decides the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectedOutput out;
    EXPECT_EQ(ApplyPatch(base.old, c.patch, base.newSize, out), c.result);
  }
}

TEST(ApplyPatch, StreamsTheOutputInBoundedPieces) {
  // 300,000 new bytes from one entry of extra bytes.
  const std::string extra = std::string(150000, 'x') + std::string(150000, 'y');
  // One entry copying 300000 extra bytes, with no added bytes and an empty old file, so all output
  // comes from the extra block.
  const std::string patch = Patch({{0, 300000, 0}}, "", extra, 300000);
  CollectedOutput out;
  EXPECT_EQ(ApplyPatch("", patch, 300000, out), PatchResult::Applied);
  EXPECT_TRUE(out.data == extra);
  // Pieces of at most 64 KiB mean 300000 bytes need at least 5 writes, since 4 × 65536 = 262144
  // falls short.
  EXPECT_LE(out.largest, 64u * 1024);
  EXPECT_GE(out.writes, 5u);

  // A write that fails ends the patch there.
  CollectedOutput failing(2);
  EXPECT_EQ(ApplyPatch("", patch, 300000, failing), PatchResult::OutputFailed);
  EXPECT_EQ(failing.writes, 2u);
}

// Within means at most half the new size (5 of 10 passes, 5 of 9 fails) and at most kMaxPatchBytes
// whatever the new size; the last case checks that a new size near the uint64 maximum does not
// overflow the comparison.
TEST(PatchWithinBound, HalfTheNewSizeAndTheCeiling) {
  const struct {
    uint64_t patch, newSize;
    bool within;
  } cases[] = {
      {0, 0, true},
      {1, 1, false},
      {1, 2, true},
      {5, 9, false},
      {5, 10, true},
      {kMaxPatchBytes, 2 * kMaxPatchBytes, true},
      {kMaxPatchBytes + 1, 4 * kMaxPatchBytes, false},
      {kMaxPatchBytes, std::numeric_limits<uint64_t>::max(), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PatchWithinBound(c.patch, c.newSize), c.within) << c.patch << " of " << c.newSize;
  // The full eight-byte magic is needed, in its exact case.
  EXPECT_TRUE(LooksLikePatch("BSDIFF40"));
  EXPECT_FALSE(LooksLikePatch("BSDIFF4"));
  EXPECT_FALSE(LooksLikePatch("MZ\x90"));
  EXPECT_FALSE(LooksLikePatch("bsdiff40"));
}

// Pairs diffed now by Debian's bsdiff, when it is installed: files with repeats, runs and
// edits of several kinds, as large as a few hundred KiB.
TEST(ApplyPatch, AppliesWhatTheInstalledBsdiffWrites) {
  // command -v exits nonzero when no bsdiff is on the PATH, and the test is then skipped rather
  // than failed.
  if (std::system("command -v bsdiff >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bsdiff";
  namespace fs = std::filesystem;
  // The process id in the directory name keeps concurrent runs from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("bspatch_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto write = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("pair " + std::to_string(seed));
    std::string old;
    // Sizes grow with the square of the seed: 3500 bytes for seed 1, 361000 for seed 12.
    const size_t size = 1000 + seed * seed * 2500;
    while (old.size() < size) {
      // The noise seed cycles through five values by the current length mod 5, so identical chunks
      // recur for bsdiff to match, and each chunk is followed by a run of seed * 13 copies of one
      // byte.
      old += Noise(200 + seed * 37, seed + static_cast<uint32_t>(old.size() % 5));
      old += std::string(seed * 13, static_cast<char>(seed));
    }
    std::string fresh = old;
    uint32_t x = seed;
    for (int edit = 0; edit < 40; ++edit) {
      x = x * 69069 + 1;
      // at is always inside fresh, which stays thousands of bytes long since each edit removes at
      // most 69 bytes; erase and replace clip their count at the string's end.
      const size_t at = (x >> 8) % fresh.size();
      // The four kinds rotate: insert up to 49 noise bytes, erase up to 69, bump one byte, or
      // replace 20 bytes with up to 299 zeros.
      switch (edit % 4) {
        case 0: fresh.insert(at, Noise(x % 50, x)); break;
        case 1: fresh.erase(at, x % 70); break;
        case 2: fresh[at] = static_cast<char>(fresh[at] + 1); break;
        case 3: fresh.replace(at, 20, std::string(x % 300, '\0')); break;
      }
    }
    write(dir / "old", old);
    write(dir / "new", fresh);
    const std::string command = "bsdiff '" + (dir / "old").string() + "' '" +
                                (dir / "new").string() + "' '" + (dir / "patch").string() + "'";
    // Each path is single-quoted for the shell; a nonzero status from bsdiff stops this pair.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir / "patch", std::ios::binary);
    const std::string patch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bound is asserted first, so a patch bsdiff made too large stops here instead of showing
    // as a failure of ApplyPatch.
    ASSERT_TRUE(PatchWithinBound(patch.size(), fresh.size()));
    CollectedOutput out;
    EXPECT_EQ(ApplyPatch(old, patch, fresh.size(), out), PatchResult::Applied);
    EXPECT_TRUE(out.data == fresh);
  }
  fs::remove_all(dir);
}

}  // namespace
