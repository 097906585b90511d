#pragma once
// Resource numbers shared by resources.rc and the code that loads them.

// The update window's picture, a PNG stored as RCDATA.
#define IDR_UPDATE_PICTURE 101
