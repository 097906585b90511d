#include "platform/dll_search.h"

#include <windows.h>

#include <atomic>
#include <initializer_list>
#include <mutex>

#include "platform/system_library.h"

namespace {

// Whether RestrictDllSearchToSystem applied SetDefaultDllDirectories.
std::atomic<bool> searchRestricted{false};

struct LaterLoad {
  const wchar_t* dll;
  // Taken from elsewhere even with the search restricted: Wine's own delayed imports do not
  // follow it. Every other entry matters only where the search could not be restricted.
  bool unrestricted;
};

// The system DLLs that a DLL of the program loads later by bare name. None is a KnownDLL on
// every Windows from Vista to 10. Seen under Wine (WINEDEBUG=+loaddll,+module, a whole update
// and a failed one, x86_64 and i686): uxtheme and msimg32 (the window and its boxes),
// windowscodecs with its import propsys (GDI+), mpr (wininet), mswsock, dnsapi and iphlpapi
// (Winsock; iphlpapi's nsi is a KnownDLL). The rest are what Windows' copies are known to
// load: CNG's primitive provider, bcryptprimitives, which bcrypt may load by name on Vista and
// 7 (Wine's bcrypt has it built in, and Wine has no such DLL); for userenv and profapi which
// one loads them is not known here, and they stand under the likeliest.
// tests/e2e/test_planted_dlls.py plants every name below beside the updater.
struct User {
  const wchar_t* dll;
  std::initializer_list<LaterLoad> loads;
  std::once_flag done;
};
User users[] = {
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

User* FindUser(const wchar_t* dll) {
  for (User& user : users) {
    if (::lstrcmpiW(user.dll, dll) == 0) return &user;
  }
  return nullptr;
}

}  // namespace

bool RestrictDllSearchToSystem() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto setDefault =
      kernel ? reinterpret_cast<SetDefaultDllDirectoriesFn>(
                   reinterpret_cast<void*>(::GetProcAddress(kernel, "SetDefaultDllDirectories")))
             : nullptr;
  const bool strict = setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!strict) ::SetDllDirectoryW(L"");
  searchRestricted = strict;
  return strict;
}

std::vector<std::wstring> LaterLoads(const wchar_t* user, bool restricted) {
  std::vector<std::wstring> dlls;
  if (const User* found = FindUser(user)) {
    for (const LaterLoad& load : found->loads) {
      if (load.unrestricted || !restricted) dlls.push_back(load.dll);
    }
  }
  return dlls;
}

void PrepareLaterLoads(const wchar_t* user) noexcept {
  User* found = FindUser(user);
  if (!found) return;
  try {
    std::call_once(found->done, [user] {
      // Each is loaded by full path (or with LOAD_LIBRARY_SEARCH_SYSTEM32) and stays loaded; one
      // that is missing is left to its user, which copes or fails as it would have anyway.
      for (const std::wstring& dll : LaterLoads(user, searchRestricted))
        LoadSystemLibrary(dll.c_str());
    });
  } catch (...) {
    // call_once reports a failure to start a thread wait as an exception; nothing else throws.
  }
}
