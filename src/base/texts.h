#pragma once
// Every text the user reads, each named for where it appears: the window, its status line,
// the boxes, and the errors that reach the error box (the version query's, the system's,
// the toolkit's). The update's own texts are in Brazilian Portuguese; the error texts keep
// the English the program has always shown for them. This source is UTF-8, as the compiler
// reads it: the wide literals are the UTF-16 the user sees.
//
// Not here, as no user reads them: window class and property names, DLL and file names, the
// shell's verb, protocol headers and addresses, the quoting of received bytes inside an error
// (http_client.cpp's Quoted) and the application descriptor's names (update/aplicativo.cpp).
#include <string>

// --- the start (src/app/main.cpp): the box that refuses a key other than the supported one
inline constexpr wchar_t kUnsupportedApplicationText[] = L"Aplicativo não suportado.";
inline constexpr wchar_t kUnsupportedApplicationCaption[] = L"CorvexaVESKUpdate";

// --- the update window (src/ui/frm_atualizacao.cpp)
// Its caption: the application's name, then this.
inline constexpr wchar_t kWindowCaptionSuffix[] = L" - Atualizando o sistema";
// The message beside the picture.
inline constexpr wchar_t kUpdateFoundText[] =
    L"Foi encontrada uma atualização. O sistema será atualizado automaticamente, aguarde.";
// The status line: while the release is fetched, then while it is installed
// (src/update/installation.cpp).
inline constexpr wchar_t kDownloadingStatusText[] = L"Baixando as atualizações";
inline constexpr wchar_t kInstallingStatusText[] = L"Atualizando a aplicação";

// --- the update's failure boxes (src/update/installation.cpp), caption kFailureBoxCaption
// No download, or one that is missing or cut short; its detail, if any, on a second line.
inline std::wstring DownloadFailedText(const std::wstring& app) {
  return L"Não foi possível baixar a atualização do " + app + L".";
}
// The detail of a download redirected to https (src/update/release_download.cpp).
inline constexpr wchar_t kHttpsRedirectText[] =
    L"O servidor redirecionou o download para um endereço https, que o atualizador não segue.";
// A statement or a download that did not pass the checks.
inline std::wstring NotAuthenticText(const std::wstring& app) {
  return L"A atualização do " + app +
         L" não passou na verificação de autenticidade e foi descartada.";
}
// The executable could not be replaced: still open, read-only, a copy that did not end.
inline std::wstring InUseText(const std::wstring& app) {
  return L"Falha na atualização, verifique se o " + app + L" esta aberto.";
}
// The new executable was checked but could not be put in place; it stays under its name.
inline std::wstring KeptAsideText(const std::wstring& app, const std::wstring& updatedExe) {
  return L"Falha ao instalar a atualização do " + app + L". A nova versão foi mantida em " +
         updatedExe + L".";
}

// --- the toolkit (src/platform/application.cpp, form.cpp, controls.cpp)
// The caption of the failure dialog (MessageDlgError). The error box's caption is the
// program's title (base/error_text.h).
inline constexpr wchar_t kFailureBoxCaption[] = L"Error";
// An exception that carries no text of the program's; also a socket error not listed below.
inline constexpr wchar_t kUnknownErrorText[] = L"Unknown error.";
inline std::wstring WindowCreationErrorText(const std::wstring& windowClass) {
  return L"Error creating window: " + windowClass;
}
inline std::wstring TimerErrorText(unsigned long systemError) {
  return L"Cannot start a timer: " + std::to_wstring(systemError);
}

// --- threads (src/platform/thread.cpp, ui_dispatch.cpp)
inline constexpr wchar_t kDispatchWindowErrorText[] = L"Cannot create the UI dispatch window.";
inline std::wstring ThreadCreationErrorText(unsigned long systemError) {
  return L"Thread creation error: " + std::to_wstring(systemError);
}
inline constexpr wchar_t kSynchronizeEventErrorText[] = L"Cannot create an event for Synchronize.";

// --- the updater's own folder (src/platform/process_info.cpp)
inline constexpr wchar_t kUpdaterFolderUnknownText[] =
    L"Não foi possível determinar a pasta do atualizador.";

// --- the system's DLLs (src/platform/system_library.cpp)
inline std::wstring LibraryNotLoadedText(const std::wstring& dll, unsigned long systemError) {
  return L"Não foi possível carregar " + dll + L" da pasta do sistema (erro " +
         std::to_wstring(systemError) + L").";
}
inline std::wstring FunctionNotFoundText(const std::wstring& function, const std::wstring& dll) {
  return L"A função " + function + L" não foi encontrada em " + dll + L".";
}

// --- the update server's address (src/update/server_addresses.cpp); `setting` as it was given
inline std::wstring InvalidServerAddressText(const std::wstring& setting) {
  return L"Invalid server address: \"" + setting + L"\".";
}

// --- the version answer (src/update/version.cpp)
inline std::wstring ListIndexOutOfBoundsText(int index) {
  return L"List index out of bounds (" + std::to_wstring(index) + L")";
}
inline std::wstring NotAnIntegerText(const std::wstring& line) {
  return L"'" + line + L"' is not a valid integer value";
}

// --- HTTP (src/update/http_client.cpp); `quoted` is received bytes as Quoted gives them
inline constexpr wchar_t kConnectTimedOutText[] = L"Connect timed out.";
inline constexpr wchar_t kReadTimedOutText[] = L"Read timed out.";
inline constexpr wchar_t kRequestTimedOutText[] = L"Request timed out.";
inline constexpr wchar_t kDownloadTooSlowText[] = L"Download too slow.";
inline constexpr wchar_t kConnectionClosedText[] = L"Connection Closed Gracefully.";
inline constexpr wchar_t kResponseLineTooLongText[] = L"Response line too long.";
inline constexpr wchar_t kResponseHeaderTooLargeText[] = L"Response header too large.";
inline constexpr wchar_t kResponseBodyTooLargeText[] = L"Response body too large.";
inline constexpr wchar_t kTooManyInterimResponsesText[] = L"Too many interim responses.";
inline constexpr wchar_t kNoLengthNorChunksText[] =
    L"The response gives neither a Content-Length nor chunks.";
inline constexpr wchar_t kChunkWithoutLineBreakText[] =
    L"Invalid chunked body in the response: chunk data is not followed by a line break.";
inline std::wstring InvalidResponseText(const std::wstring& quoted) {
  return L"Invalid response from the server: " + quoted + L".";
}
inline std::wstring InvalidContentLengthText(const std::wstring& quoted) {
  return L"Invalid Content-Length in the response: " + quoted + L".";
}
inline std::wstring InvalidChunkSizeText(const std::wstring& quoted) {
  return L"Invalid chunk size line in the response: " + quoted + L".";
}

// --- socket failures (base/errors.cpp): "Socket Error # <n>" + CR LF + the description of
// the Windows Sockets number n, kUnknownErrorText for one not listed here
inline std::wstring SocketErrorText(int winsockError, const std::wstring& description) {
  return L"Socket Error # " + std::to_wstring(winsockError) + L"\r\n" + description;
}
struct SocketErrorDescriptionText {
  int winsockError;
  const wchar_t* text;
};
inline constexpr SocketErrorDescriptionText kSocketErrorDescriptions[] = {
    {8, L"Not enough memory."},
    {10004, L"Interrupted system call."},
    {10009, L"Bad file number."},
    {10013, L"Access denied."},
    {10014, L"Bad address."},
    {10022, L"Invalid argument."},
    {10024, L"Too many open files."},
    {10035, L"Operation would block."},
    {10036, L"Operation now in progress."},
    {10037, L"Operation already in progress."},
    {10038, L"Socket operation on non-socket."},
    {10039, L"Destination address required."},
    {10040, L"Message too long."},
    {10041, L"Protocol wrong type for socket."},
    {10042, L"Bad protocol option."},
    {10043, L"Protocol not supported."},
    {10044, L"Socket type not supported."},
    {10045, L"Operation not supported on socket."},
    {10046, L"Protocol family not supported."},
    {10047, L"Address family not supported by protocol family."},
    {10048, L"Address already in use."},
    {10049, L"Cannot assign requested address."},
    {10050, L"Network is down."},
    {10051, L"Network is unreachable."},
    {10052, L"Net dropped connection or reset."},
    {10053, L"Software caused connection abort."},
    {10054, L"Connection reset by peer."},
    {10055, L"No buffer space available."},
    {10056, L"Socket is already connected."},
    {10057, L"Socket is not connected."},
    {10058, L"Cannot send or receive after socket is closed."},
    {10059, L"Too many references, cannot splice."},
    {10060, L"Connection timed out."},
    {10061, L"Connection refused."},
    {10062, L"Too many levels of symbolic links."},
    {10063, L"File name too long."},
    {10064, L"Host is down."},
    {10065, L"No route to host."},
    {10091, L"Network subsystem is unavailable."},
    {10092, L"Winsock version not supported."},
    {10093, L"Network subsystem is not initialized."},
    {10101, L"Graceful shutdown in progress."},
    {10109, L"Service not found for the socket type."},
    {11001, L"Host not found."},
    {11002, L"Non-authoritative response (try again or check DNS setup)."},
    {11003, L"Non-recoverable errors: FORMERR, REFUSED, NOTIMP."},
    {11004, L"Valid name, no data record (check DNS setup)."},
};
