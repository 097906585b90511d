#pragma once
// The release public keys this build carries.
#include <vector>

#include "update/signature_format.h"

// The keys of UPDATE_PUBLIC_KEY_FILE, as the configure step decoded them.
std::vector<EcPoint> CompiledInReleaseKeys();
