#pragma once
// Where Windows looks for the DLLs that the program loads after start-up.
#include <string>
#include <vector>

// Limits the search for every DLL loaded from now on (by LoadLibrary, and by system
// components that load theirs on demand) to the system folder, so that a DLL planted
// beside the executable (a downloads folder, say) or in the current folder is not picked
// up. Uses SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), looked up at run time
// because Vista and 7 without KB2533623 lack it; without it SetDllDirectoryW(L""), which
// drops the current folder only: the executable's folder is still searched first for every
// later load by name, and PrepareLaterLoads makes up for it as far as it can. The
// executable's own imports are resolved before its first line and are not covered. Call it
// first thing, on the main thread. Returns true when the strict form was applied.
bool RestrictDllSearchToSystem();

// Call before the first use of `user`, a system DLL the program imports or loads by its
// bare file name (L"gdiplus.dll"; LoadSystemLibrary does it for the DLLs it loads): loads
// from the system folder, by full path, the system DLLs that `user` loads later by bare
// name (LaterLoads), so that those loads find the module loaded already, wherever they would
// have searched. Each user's once; any thread.
void PrepareLaterLoads(const wchar_t* user) noexcept;

// The DLLs PrepareLaterLoads loads for `user` (a bare file name), nothing for a
// DLL it does not know. With the search restricted, only those that a load would not take
// from the system folder anyway (Wine's own delayed imports ignore the restriction); without
// it, every one known: what Wine was seen to load for `user`, and what Windows' copies load.
std::vector<std::wstring> LaterLoads(const wchar_t* user, bool searchRestricted);
