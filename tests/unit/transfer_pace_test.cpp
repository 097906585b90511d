// Tests of src/update/transfer_pace.cpp.
#include "update/transfer_pace.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The rows give two rules. A transfer ends when no byte has come for 60 s; the test is "at least",
// so exactly 60 000 ms counts. It also ends once more than 60 s have passed and the count is below
// 1 KiB per elapsed second, counted in milliseconds. At 61.5 s the floor is 61.5 × 1024 = 62976
// bytes, which is 61 KiB + 512. So 61 KiB + 511 fails and + 512 passes.
TEST(TransferTooSlow, EndsAStallOrATrickleAndNothingElse) {
  struct Case {
    const char* name;
    milliseconds elapsed, sinceLastByte;
    uint64_t bytes;
    bool tooSlow;
  };
  const uint64_t kib = 1024;
  // In the stalled row the floor at 64 s is 65536 and 64 KiB + 12 clears it. At 65 s the floor is
  // 66560, which is 64 KiB + 1024, so 64 KiB + 13 falls short. 4194305 s × 1024 is exactly
  // 0x100000400, so the last pair holds only if bytes and time are multiplied in 64 bits.
  const Case cases[] = {
      {"just begun", milliseconds{0}, milliseconds{0}, 0, false},
      {"no byte yet, just under the limit", milliseconds{59999}, milliseconds{59999}, 0, false},
      {"no byte for exactly the limit", seconds{60}, seconds{60}, 0, true},
      {"a stall after data, at the limit", seconds{100}, seconds{60}, 200 * kib, true},
      {"a stall after data, just under it", seconds{100}, milliseconds{59999}, 200 * kib, false},
      {"slow start, rate not yet counted", seconds{60}, seconds{1}, 1, false},
      {"exactly 1 KiB a second, past the first minute", seconds{61}, seconds{0}, 61 * kib, false},
      {"one byte short of it", seconds{61}, seconds{0}, 61 * kib - 1, true},
      {"the rate counts milliseconds", milliseconds{61500}, seconds{0}, 61 * kib + 511, true},
      {"and is met to the byte", milliseconds{61500}, seconds{0}, 61 * kib + 512, false},
      // The stalled row of the end-to-end tests: 64 KiB, then a byte every 5 s.
      {"64 KiB and a byte every 5 s, at 64 s", seconds{64}, seconds{4}, 64 * kib + 12, false},
      {"the same at 65 s", seconds{65}, seconds{0}, 64 * kib + 13, true},
      // Counts and times far past 32 bits: a 4 GiB release, and days of transfer.
      {"4 GiB in 70 minutes", seconds{4200}, seconds{0}, 0xFFFFFFFFull, false},
      {"past 32 bits, above the rate", seconds{4194305}, seconds{0}, 0x100000400ull, false},
      {"past 32 bits, below the rate", seconds{4194305}, seconds{0}, 0x1000003FFull, true},
      {"a fast transfer", seconds{61}, seconds{0}, 64ull << 20, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferTooSlow(c.elapsed, c.sinceLastByte, c.bytes), c.tooSlow) << c.name;
  }
}

// Only a new highest count counts as progress. The 32 KiB report at 30 s is below it and the equal
// 64 KiB report at 50 s does not raise it, so the stall is timed from 1 s and reaches 60 s at 61
// s.
TEST(TransferPace, FollowsTheHighestCountOfItsSources) {
  // A default time_point is the clock's epoch; only distances from it are used.
  const TransferPace::Clock::time_point t0{};
  TransferPace pace(t0);
  // Two sources, the second behind the first: its lower count is no progress, and does not
  // keep a stalled transfer alive.
  pace.Observe(t0 + seconds{1}, 64 * 1024);
  pace.Observe(t0 + seconds{30}, 32 * 1024);
  pace.Observe(t0 + seconds{50}, 64 * 1024);
  EXPECT_EQ(pace.Bytes(), 64u * 1024);
  EXPECT_FALSE(pace.TooSlow(t0 + milliseconds{60999}));
  EXPECT_TRUE(pace.TooSlow(t0 + seconds{61})) << "no new byte since 1 s";

  TransferPace growing(t0);
  // At 120 s, 240 KiB has come against a floor of 120 KiB. At 241 s the last new byte came at 120
  // s, 121 s earlier, and 240 KiB is also below the 241 KiB floor.
  for (int s = 1; s <= 120; ++s) growing.Observe(t0 + seconds{s}, uint64_t(s) * 2048);
  EXPECT_FALSE(growing.TooSlow(t0 + seconds{120})) << "2 KiB a second for two minutes";
  EXPECT_TRUE(growing.TooSlow(t0 + seconds{241})) << "no more past the second minute";

  TransferPace none(t0);
  // A moment before the start gives a negative elapsed time, which counts as none, so neither rule
  // fires. With no byte at all the stall rule ends the transfer at exactly 60 s.
  EXPECT_FALSE(none.TooSlow(t0 - seconds{100})) << "a clock that went back is no time";
  EXPECT_TRUE(none.TooSlow(t0 + seconds{60}));
}

// The longest wait for data ends exactly when TooSlow first holds: one millisecond earlier
// it does not.
TEST(TransferPace, UntilTooSlowEndsWhereTheBoundFalls) {
  const TransferPace::Clock::time_point t0{};
  struct Case {
    const char* name;
    milliseconds byteAt;  // when the only count came
    uint64_t bytes;
    milliseconds now;
  };
  const Case cases[] = {
      {"nothing yet", milliseconds{0}, 0, seconds{10}},
      {"a stall after data", seconds{5}, 200 * 1024, seconds{20}},
      {"the rate falls first", seconds{50}, 61 * 1024, seconds{55}},
      {"the rate, past the first minute", seconds{61}, 70 * 1024, seconds{62}},
      {"already too slow", seconds{1}, 10, seconds{90}},
  };
  // Each row must give a wait that lands on the first millisecond where TooSlow holds. In the
  // third row the 61 KiB counted at 50 s drops below 1 KiB a second just after 61 s, long before
  // the stall would end it at 110 s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferPace pace(t0);
    pace.Observe(t0 + c.byteAt, c.bytes);
    const milliseconds wait = pace.UntilTooSlow(t0 + c.now);
    EXPECT_TRUE(pace.TooSlow(t0 + c.now + wait));
    // A wait of zero means TooSlow already holds at now, so there is no earlier millisecond to
    // check.
    if (wait > milliseconds{0}) {
      EXPECT_FALSE(pace.TooSlow(t0 + c.now + wait - milliseconds{1}));
    }
  }
}

}  // namespace
