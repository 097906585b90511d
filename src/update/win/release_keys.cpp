/*
 * Copies each entry of kUpdatePublicKeys, EcPoint's size in bytes, into the list in the same
 * order.
 */
#include "update/win/release_keys.h"

#include <cstring>

#include "build_config.h"

std::vector<EcPoint> CompiledInReleaseKeys() {
  std::vector<EcPoint> keys;
  for (const auto& bytes : kUpdatePublicKeys) {
    EcPoint key;
    std::memcpy(key.data(), bytes, key.size());
    keys.push_back(key);
  }
  return keys;
}
