#pragma once
// The download's byte counts as values of the progress bar.
#include <cstdint>

// Scales a byte count pair (32-bit, as the download service reports them) so both fit the
// bar's signed 32-bit range, keeping the fraction: a pair with either count above
// 2147483647 is halved together, anything else is taken as it is.
void ScaleProgress(uint32_t progress, uint32_t progressMax, int& position, int& maximum);
