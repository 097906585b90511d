// Tests of src/update/running_copies.cpp: the running copies ended, then waited for in
// groups within one bound, on the installation model (tests/common/installation_model.h).
#include "update/running_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "installation_model.h"

namespace {

using std::chrono::milliseconds;

// Every copy is asked to end before the first wait, so they end side by side; the waits
// cover at most 64 copies each and share one bound.
TEST(EncerrarProcesso, EndsEveryCopyThenWaitsInGroupsWithinOneBound) {
  using Wait = ModelFolder::CopiesWait;
  const std::optional<milliseconds> never;
  auto many = [](size_t count, std::optional<milliseconds> takes) {
    return std::vector<std::optional<milliseconds>>(count, takes);
  };
  auto then = [](std::vector<std::optional<milliseconds>> first, std::optional<milliseconds> last) {
    first.push_back(last);
    return first;
  };
  const milliseconds limit = kCopiesEndLimit;
  struct Case {
    const char* name;
    std::vector<std::optional<milliseconds>> copies;
    bool ended;
    std::vector<Wait> waits;
    milliseconds took;
  };
  const Case cases[] = {
      {"none running", {}, true, {}, milliseconds(0)},
      {"one, ending at once", {milliseconds(0)}, true, {{1, limit}}, milliseconds(0)},
      {"one, ending just within the bound",
       {limit - milliseconds(1)},
       true,
       {{1, limit}},
       limit - milliseconds(1)},
      {"one, ending just past it", {limit + milliseconds(1)}, false, {{1, limit}}, limit},
      {"one that never ends", {never}, false, {{1, limit}}, limit},
      {"130 ending at once: groups of 64, 64 and 2",
       many(130, milliseconds(0)),
       true,
       {{64, limit}, {64, limit}, {2, limit}},
       milliseconds(0)},
      {"65 taking 6 s each: side by side, not one after the other",
       many(65, milliseconds(6000)),
       true,
       {{64, limit}, {1, milliseconds(4000)}},
       milliseconds(6000)},
      {"the 65th never ends: the second group has what the first left",
       then(many(64, milliseconds(6000)), never),
       false,
       {{64, limit}, {1, milliseconds(4000)}},
       limit},
      {"the first group past the bound: no further wait",
       then(many(64, never), milliseconds(0)),
       false,
       {{64, limit}},
       limit},
      {"the first group takes the whole bound: the next is still looked at",
       then(many(64, limit), milliseconds(0)),
       true,
       {{64, limit}, {1, milliseconds(0)}},
       limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    folder.copies = c.copies;
    const auto started = folder.clock.Now();
    EXPECT_EQ(EncerrarProcesso(folder, folder.clock, L"corvexa_vesk.exe"), c.ended);
    EXPECT_TRUE(folder.waits == c.waits);
    EXPECT_EQ(folder.clock.Now() - started, c.took);
    // Asked, every one of them, before anything was waited for.
    for (const auto& asked : folder.terminatedAt) EXPECT_EQ(asked, started);
    const auto firstWait = std::find(folder.log.begin(), folder.log.end(), kWaitCopies);
    EXPECT_EQ(std::count(folder.log.begin(), firstWait, kEndCopy),
              static_cast<std::ptrdiff_t>(c.copies.size()));
  }
}

}  // namespace
