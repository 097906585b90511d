// Tests of src/update/win/release_keys.cpp: the release keys the build compiled in.
#include "update/win/release_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "release_key_file.h"
#include "update/signature_format.h"

namespace {

TEST(CompiledInReleaseKeys, TheBuildsKeysDecode) {
  const std::vector<EcPoint> keys = CompiledInReleaseKeys();
  ASSERT_FALSE(keys.empty()) << "the build's release keys must decode";
  const std::optional<std::vector<EcPoint>> again = DecodePublicKeysPem(kUpdatePublicKeyPem);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, keys);
}

}  // namespace
