// Tests of src/update/progress.cpp.
#include "update/progress.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ScaleProgress, KeepsTheFractionWithinTheBarsRange) {
  struct Case {
    uint32_t progress, progressMax;
    int position, maximum;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {40, 100, 40, 100},
      {100, 100, 100, 100},
      {7, 0, 7, 0},          // no total known: the position still moves
      {200, 100, 200, 100},  // past the total: the bar clamps, nothing to fix here
      {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
      {0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},  // full stays full
      {0x7FFFFFFF, 0xFFFFFFFE, 0x3FFFFFFF, 0x7FFFFFFF},  // half stays half
      {0x80000000, 0x80000000, 0x40000000, 0x40000000},
      {0, 0xFFFFFFFF, 0, 0x7FFFFFFF},
      {0xFFFFFFFF, 100, 0x7FFFFFFF, 50},
  };
  for (const Case& c : cases) {
    int position = -1;
    int maximum = -1;
    ScaleProgress(c.progress, c.progressMax, position, maximum);
    EXPECT_EQ(position, c.position) << c.progress << " of " << c.progressMax;
    EXPECT_EQ(maximum, c.maximum) << c.progress << " of " << c.progressMax;
  }
}

}  // namespace
