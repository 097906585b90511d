// min_silent PORT PATH: the least a program of this design can do when no update is due, the
// floor of the updater's silent path: pause 1 s, send one GET of PATH to 127.0.0.1:PORT over
// Winsock, read the answer to the server's close, then show a window once (the updater's
// window is made visible once whatever the answer) and destroy it, and exit. Prints
// "bytes=N" (the answer's size) and exits 0 when an answer came.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The answer's size, or -1 when no connection or no byte came.
long long FetchOnce(unsigned short port, const wchar_t* path) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
  long long received = -1;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (s != INVALID_SOCKET &&
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET ";
    for (const wchar_t* c = path; *c; ++c) request += static_cast<char>(*c);
    request +=
        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(s, request.data(), static_cast<int>(request.size()), 0) ==
        static_cast<int>(request.size())) {
      char buffer[4096];
      int got;
      while ((got = ::recv(s, buffer, sizeof buffer, 0)) > 0)
        received = (received < 0 ? 0 : received) + got;
    }
  }
  if (s != INVALID_SOCKET) ::closesocket(s);
  ::WSACleanup();
  return received;
}

void ShowWindowOnce() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = L"MinSilent";
  ::RegisterClassW(&wc);
  HWND window =
      ::CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"min_silent", WS_POPUP | WS_CAPTION,
                        100, 100, 360, 140, nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) return;
  ::ShowWindow(window, SW_SHOW);
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  ::DestroyWindow(window);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: min_silent PORT PATH\n");
    return 2;
  }
  ::Sleep(1000);
  const long long bytes =
      FetchOnce(static_cast<unsigned short>(std::wcstoul(argv[1], nullptr, 10)), argv[2]);
  ShowWindowOnce();
  std::printf("bytes=%lld\n", bytes);
  std::fflush(stdout);
  return bytes > 0 ? 0 : 1;
}
