#pragma once
// Where Windows looks for the DLLs that the program loads after start-up.

// Limits the search for every DLL loaded from now on (by LoadLibrary, and by system
// components that load theirs on demand) to the system folder, so that a DLL planted
// beside the executable (a downloads folder, say) or in the current folder is not picked
// up. Uses SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), looked up at run time
// because Vista and an unpatched 7 lack it; without it SetDllDirectoryW(L""), which drops
// the current folder only. The executable's own imports are resolved before its first
// line and are not covered. Then loads from the system folder the DLLs that system components
// load for us later by bare name (the window's theming, GDI+'s codecs): a later load of
// the same name takes the module already there, wherever its caller would have searched
// (Vista and 7 without KB2533623 search the executable's folder first; Wine's own delayed
// imports do not follow the restriction). Call it first thing, on the main thread. Returns
// true when the strict form was applied.
bool RestrictDllSearchToSystem();
