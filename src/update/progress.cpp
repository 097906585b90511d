#include "update/progress.h"

void ScaleProgress(uint32_t progress, uint32_t progressMax, int& position, int& maximum) {
  // One halving brings any 32-bit pair into the signed range; both are halved together so
  // the bar still shows the right fraction.
  if (progress > static_cast<uint32_t>(INT32_MAX) ||
      progressMax > static_cast<uint32_t>(INT32_MAX)) {
    progress >>= 1;
    progressMax >>= 1;
  }
  position = static_cast<int>(progress);
  maximum = static_cast<int>(progressMax);
}
