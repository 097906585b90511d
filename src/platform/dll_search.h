#pragma once
// Where Windows looks for the DLLs that the program loads after start-up, and the loader that
// takes them from the system folder.
#include <windows.h>

#include <initializer_list>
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

// Loads `dll` (a bare file name, L"bcrypt.dll") from the system folder, after the DLLs it
// loads later by name (PrepareLaterLoads); nullptr when it cannot be. Where kernel32 has the
// LOAD_LIBRARY_SEARCH_* flags (Windows 8, or Vista and 7 with KB2533623) the DLL is loaded with
// LOAD_LIBRARY_SEARCH_SYSTEM32; elsewhere by the full path of the system folder with
// LOAD_WITH_ALTERED_SEARCH_PATH, so that the DLL's own imports come from there too. The DLL
// stays loaded.
HMODULE LoadSystemLibrary(const wchar_t* dll) noexcept;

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

struct LaterLoad {
  const wchar_t* dll;
  // Taken from elsewhere even with the search restricted: Wine's own delayed imports do not
  // follow it. Every other entry matters only where the search could not be restricted.
  bool unrestricted;
};

struct LaterLoadUser {
  const wchar_t* dll;
  std::initializer_list<LaterLoad> loads;
};

// The system DLLs that a DLL of the program loads later by bare name. None is a KnownDLL on
// every Windows from Vista to 10. Seen under Wine (WINEDEBUG=+loaddll,+module, a whole update
// and a failed one, x86_64 and i686): uxtheme and msimg32 (the window and its boxes),
// windowscodecs with its import propsys (GDI+), mpr (wininet), mswsock, dnsapi and iphlpapi
// (Winsock; iphlpapi's nsi is a KnownDLL). The rest are what Windows' copies are known to
// load: CNG's primitive provider, bcryptprimitives, which bcrypt may load by name on Vista and
// 7 (Wine's bcrypt has it built in, and Wine has no such DLL); for userenv and profapi which
// one loads them is not known here, and they stand under the likeliest.
// PrepareLaterLoads loads a user's list without preparing the listed DLLs in turn, so no
// listed DLL may itself be a user here. tests/e2e/test_planted_dlls.py plants every name
// below beside the updater.
inline constexpr LaterLoadUser kLaterLoadUsers[] = {
    // The window: comctl32 v6 themes its controls, user32 its frames.
    {L"comctl32.dll", {{L"uxtheme.dll", true}, {L"dwmapi.dll", false}, {L"msimg32.dll", false}}},
    // The picture: GDI+ decodes through the codecs.
    {L"gdiplus.dll", {{L"windowscodecs.dll", true}, {L"propsys.dll", false}}},
    // The statement's check: CNG's algorithm provider.
    {L"bcrypt.dll", {{L"bcryptprimitives.dll", false}}},
    // The connections: the Winsock provider and the resolver.
    {L"ws2_32.dll", {{L"mswsock.dll", false}, {L"dnsapi.dll", false}, {L"iphlpapi.dll", false}}},
    // The internet cache.
    {L"wininet.dll",
     {{L"iertutil.dll", false},
      {L"mpr.dll", false},
      {L"secur32.dll", false},
      {L"sspicli.dll", false},
      {L"crypt32.dll", false},
      {L"cryptbase.dll", false},
      {L"winhttp.dll", false},
      {L"userenv.dll", false},
      {L"profapi.dll", false}}},
};
