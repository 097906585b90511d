#pragma once
// The program's one GDI+ session, through GDI+'s flat functions from the system folder's
// gdiplus.dll (its C++ classes would make the executable import it). Used on the UI thread
// only.

// The file name the picture takes GDI+'s functions from.
inline constexpr const wchar_t* kGdiplusDll = L"gdiplus.dll";

// Starts GDI+ at the first call; true while it runs. False, and no box, when gdiplus.dll
// cannot be had or GDI+ will not start: tried once.
bool StartGdiplusOnce() noexcept;

// Shuts down the GDI+ that StartGdiplusOnce started, if it did; call once every GDI+ object
// is gone, before the program ends.
void EndGdiplusSession() noexcept;
