// wininspect: looks at the windows and processes of the Wine prefix it runs in, for the
// end-to-end tests. Every command returns at once; waiting and polling are the caller's.
//
//   wininspect list [--process NAME]...
//       One JSON document on stdout: the work area, the screen size and every top-level
//       window that is visible or belongs to a process whose image name is one of NAMEs
//       (case-insensitive; hidden windows of those processes are listed too), each with its
//       child windows. Progress bars carry their range and position. A dialog (class
//       #32770) also carries "dialog": {"icon": whether a STATIC child has SS_ICON,
//       "defid": the default button's id by DM_GETDEFID or null, "buttons": [{"id",
//       "text", "default": its style is BS_DEFPUSHBUTTON}] in child order}.
//   wininspect click --caption CAPTION --button TEXT [--class CLASS]
//       Presses (posts BM_CLICK to) the button TEXT of a top-level window of class CLASS
//       (default "#32770", a dialog) captioned CAPTION. A "&" in the button's text is ignored.
//   wininspect close --caption CAPTION [--class CLASS]
//       Posts WM_CLOSE to the top-level windows captioned CAPTION.
//   wininspect processes
//       JSON list of the running processes: pid, parent pid, image name.
//   wininspect kill (--pid N | --name NAME)... [--code N]
//       Terminates processes (test clean-up), exit code N (default 1).
//   wininspect shortname --path PATH
//       PATH's 8.3 short form (GetShortPathNameW) on stdout, in UTF-8 without a line break.
//
// Exit status: 0 done; 1 nothing matched; 2 bad usage. Texts are read without sending
// messages to the window's thread, and the progress bar is asked with a timeout, so a
// window whose thread is blocked (the version query runs on the UI thread) cannot hang us.
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"

namespace {

// A JSON string literal of `text` (UTF-8 inside).
std::string Quote(const std::wstring& text) {
  std::string out = "\"";
  for (unsigned char c : Utf8(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Num(long long value) { return std::to_string(value); }
std::string Handle(HWND hwnd) {
  return Num(static_cast<long long>(reinterpret_cast<uintptr_t>(hwnd)));
}
std::string Bool(bool value) { return value ? "true" : "false"; }

std::wstring ClassOf(HWND hwnd) {
  wchar_t buffer[256] = {};
  GetClassNameW(hwnd, buffer, 256);
  return buffer;
}

// GetWindowTextW reads another process's window text from the server, without a message.
std::wstring TextOf(HWND hwnd) {
  int length = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  int got = GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(towupper(c));
  return text;
}

struct ProcessInfo {
  DWORD parent = 0;
  std::wstring exe;
};

std::map<DWORD, ProcessInfo> Processes() {
  std::map<DWORD, ProcessInfo> result;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return result;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    result[entry.th32ProcessID] = {entry.th32ParentProcessID, entry.szExeFile};
  }
  CloseHandle(snapshot);
  return result;
}

// A named CALLBACK function: on i686 a lambda would not convert to the stdcall pointer.
BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM param) {
  reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
  return TRUE;
}

std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> windows;
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

std::vector<HWND> ChildWindows(HWND parent) {
  std::vector<HWND> windows;
  EnumChildWindows(parent, CollectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// A message to another thread's window that gives up instead of hanging.
bool Ask(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(hwnd, msg, wp, lp, SMTO_ABORTIFHUNG | SMTO_BLOCK, 1500, &answer))
    return false;
  result = static_cast<LRESULT>(answer);
  return true;
}

std::string RectJson(const RECT& r) {
  return "{\"left\":" + Num(r.left) + ",\"top\":" + Num(r.top) + ",\"right\":" + Num(r.right) +
         ",\"bottom\":" + Num(r.bottom) + "}";
}

std::string ChildJson(HWND child) {
  HWND parent = GetParent(child);
  RECT r{};
  GetWindowRect(child, &r);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  std::wstring cls = ClassOf(child);
  std::string json = "{\"hwnd\":" + Handle(child) + ",\"parent\":" + Handle(parent) +
                     ",\"class\":" + Quote(cls) + ",\"id\":" + Num(GetDlgCtrlID(child)) +
                     ",\"x\":" + Num(r.left) + ",\"y\":" + Num(r.top) +
                     ",\"width\":" + Num(r.right - r.left) +
                     ",\"height\":" + Num(r.bottom - r.top) + ",\"text\":" + Quote(TextOf(child)) +
                     ",\"style\":" + Num(static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE))) +
                     ",\"exstyle\":" + Num(static_cast<DWORD>(GetWindowLongW(child, GWL_EXSTYLE))) +
                     ",\"visible\":" + Bool(IsWindowVisible(child));
  if (_wcsicmp(cls.c_str(), PROGRESS_CLASSW) == 0) {
    LRESULT low = 0, high = 0, pos = 0;
    if (Ask(child, PBM_GETRANGE, TRUE, 0, low) && Ask(child, PBM_GETRANGE, FALSE, 0, high) &&
        Ask(child, PBM_GETPOS, 0, 0, pos)) {
      json += ",\"progress\":{\"min\":" + Num(static_cast<int>(low)) +
              ",\"max\":" + Num(static_cast<int>(high)) + ",\"pos\":" + Num(static_cast<int>(pos)) +
              "}";
    } else {
      json += ",\"progress\":null";
    }
  }
  return json + "}";
}

// What a message box shows of itself: its icon and its buttons, with the default one.
std::string DialogJson(HWND dialog) {
  bool icon = false;
  std::string buttons;
  for (HWND child : ChildWindows(dialog)) {
    const std::wstring cls = ClassOf(child);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE));
    if (_wcsicmp(cls.c_str(), L"Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) icon = true;
    if (_wcsicmp(cls.c_str(), L"Button") != 0) continue;
    if (!buttons.empty()) buttons += ",";
    buttons += "{\"id\":" + Num(GetDlgCtrlID(child)) + ",\"text\":" + Quote(TextOf(child)) +
               ",\"default\":" + Bool((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) + "}";
  }
  LRESULT defId = 0;
  std::string defIdJson = "null";
  if (Ask(dialog, DM_GETDEFID, 0, 0, defId) && HIWORD(defId) == DC_HASDEFID)
    defIdJson = Num(LOWORD(defId));
  return "{\"icon\":" + Bool(icon) + ",\"defid\":" + defIdJson + ",\"buttons\":[" + buttons + "]}";
}

std::string WindowJson(HWND hwnd, DWORD pid, const std::wstring& exe) {
  RECT client{}, rect{};
  GetClientRect(hwnd, &client);
  GetWindowRect(hwnd, &rect);
  std::string json = "{\"hwnd\":" + Handle(hwnd) + ",\"pid\":" + Num(pid) +
                     ",\"process\":" + Quote(exe) + ",\"class\":" + Quote(ClassOf(hwnd)) +
                     ",\"caption\":" + Quote(TextOf(hwnd)) +
                     ",\"style\":" + Num(static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE))) +
                     ",\"exstyle\":" + Num(static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE))) +
                     ",\"visible\":" + Bool(IsWindowVisible(hwnd)) +
                     ",\"owner\":" + Handle(GetWindow(hwnd, GW_OWNER)) +
                     ",\"client\":{\"width\":" + Num(client.right) +
                     ",\"height\":" + Num(client.bottom) + "},\"rect\":" + RectJson(rect);
  if (ClassOf(hwnd) == L"#32770") json += ",\"dialog\":" + DialogJson(hwnd);
  json += ",\"children\":[";
  bool first = true;
  for (HWND child : ChildWindows(hwnd)) {
    if (!first) json += ",";
    first = false;
    json += ChildJson(child);
  }
  return json + "]}";
}

int List(const std::vector<std::wstring>& names) {
  std::map<DWORD, ProcessInfo> processes = Processes();
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  std::string json = "{\"workarea\":" + RectJson(work) +
                     ",\"screen\":{\"width\":" + Num(GetSystemMetrics(SM_CXSCREEN)) +
                     ",\"height\":" + Num(GetSystemMetrics(SM_CYSCREEN)) + "},\"windows\":[";
  bool first = true;
  for (HWND hwnd : TopLevelWindows()) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    std::wstring exe = processes.count(pid) ? processes[pid].exe : L"";
    bool named = false;
    for (const auto& name : names) named = named || Upper(name) == Upper(exe);
    if (!IsWindowVisible(hwnd) && !named) continue;
    if (!first) json += ",";
    first = false;
    json += WindowJson(hwnd, pid, exe);
  }
  json += "]}\n";
  std::fwrite(json.data(), 1, json.size(), stdout);
  return 0;
}

std::vector<HWND> FindTopLevel(const std::wstring& caption, const std::wstring& cls) {
  std::vector<HWND> found;
  for (HWND hwnd : TopLevelWindows()) {
    if (TextOf(hwnd) != caption) continue;
    if (!cls.empty() && ClassOf(hwnd) != cls) continue;
    found.push_back(hwnd);
  }
  return found;
}

std::wstring WithoutAmpersands(std::wstring text) {
  std::wstring out;
  for (wchar_t c : text)
    if (c != L'&') out += c;
  return out;
}

int Click(const std::wstring& caption, const std::wstring& button, const std::wstring& cls) {
  for (HWND dialog : FindTopLevel(caption, cls)) {
    for (HWND child : ChildWindows(dialog)) {
      if (_wcsicmp(ClassOf(child).c_str(), L"Button") != 0) continue;
      if (WithoutAmpersands(TextOf(child)) != WithoutAmpersands(button)) continue;
      PostMessageW(child, BM_CLICK, 0, 0);
      std::printf("{\"clicked\":%s}\n", Handle(child).c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "wininspect: no button \"%s\" in a window \"%s\"\n", Utf8(button).c_str(),
               Utf8(caption).c_str());
  return 1;
}

int Close(const std::wstring& caption, const std::wstring& cls) {
  std::vector<HWND> windows = FindTopLevel(caption, cls);
  for (HWND hwnd : windows) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  std::printf("{\"closed\":%u}\n", static_cast<unsigned>(windows.size()));
  return windows.empty() ? 1 : 0;
}

int ListProcesses() {
  std::string json = "[";
  bool first = true;
  for (const auto& [pid, info] : Processes()) {
    if (!first) json += ",";
    first = false;
    json += "{\"pid\":" + Num(pid) + ",\"parent\":" + Num(info.parent) +
            ",\"exe\":" + Quote(info.exe) + "}";
  }
  json += "]\n";
  std::fwrite(json.data(), 1, json.size(), stdout);
  return 0;
}

int Kill(const std::vector<DWORD>& pids, const std::vector<std::wstring>& names, UINT code) {
  int killed = 0;
  for (const auto& [pid, info] : Processes()) {
    bool match = false;
    for (DWORD p : pids) match = match || p == pid;
    for (const auto& name : names) match = match || Upper(name) == Upper(info.exe);
    if (!match || pid == GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) continue;
    if (TerminateProcess(process, code)) ++killed;
    CloseHandle(process);
  }
  std::printf("{\"killed\":%d}\n", killed);
  return killed ? 0 : 1;
}

int ShortName(const std::wstring& path) {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      ::GetShortPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) {
    std::fprintf(stderr, "wininspect: no short name for \"%s\" (error %lu)\n", Utf8(path).c_str(),
                 ::GetLastError());
    return 1;
  }
  const std::string text = Utf8(std::wstring_view(buffer.data(), length));
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: wininspect list [--process NAME]...\n"
               "       wininspect click --caption CAPTION --button TEXT [--class CLASS]\n"
               "       wininspect close --caption CAPTION [--class CLASS]\n"
               "       wininspect processes\n"
               "       wininspect kill (--pid N | --name NAME)... [--code N]\n"
               "       wininspect shortname --path PATH\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 2) return Usage();
  std::wstring command = argv[1];
  std::multimap<std::wstring, std::wstring> options;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc || std::wstring(argv[i]).rfind(L"--", 0) != 0) return Usage();
    options.emplace(argv[i], argv[i + 1]);
  }
  auto all = [&](const wchar_t* key) {
    std::vector<std::wstring> values;
    auto range = options.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    return values;
  };
  auto one = [&](const wchar_t* key, const wchar_t* fallback) -> std::wstring {
    auto it = options.find(key);
    return it == options.end() ? std::wstring(fallback ? fallback : L"") : it->second;
  };

  if (command == L"list") return List(all(L"--process"));
  if (command == L"processes") return ListProcesses();
  if (command == L"click") {
    if (!options.count(L"--caption") || !options.count(L"--button")) return Usage();
    return Click(one(L"--caption", nullptr), one(L"--button", nullptr), one(L"--class", L"#32770"));
  }
  if (command == L"close") {
    if (!options.count(L"--caption")) return Usage();
    return Close(one(L"--caption", nullptr), one(L"--class", nullptr));
  }
  if (command == L"kill") {
    std::vector<DWORD> pids;
    for (const auto& p : all(L"--pid"))
      pids.push_back(static_cast<DWORD>(std::wcstoul(p.c_str(), nullptr, 10)));
    std::vector<std::wstring> names = all(L"--name");
    if (pids.empty() && names.empty()) return Usage();
    return Kill(pids, names,
                static_cast<UINT>(std::wcstoul(one(L"--code", L"1").c_str(), nullptr, 10)));
  }
  if (command == L"shortname") {
    if (!options.count(L"--path")) return Usage();
    return ShortName(one(L"--path", nullptr));
  }
  return Usage();
}
