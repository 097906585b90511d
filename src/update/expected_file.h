#pragma once
// The file a checked release statement announces, which the installation then demands of
// the download.
#include <cstdint>

#include "update/signature_format.h"

struct ExpectedFile {
  uint64_t size = 0;
  Sha256Digest sha256{};
};
