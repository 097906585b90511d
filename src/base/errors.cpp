#include "base/errors.h"

#include "base/text.h"

// what() is for diagnostics only; the wide message is what the user sees.
Error::Error(std::wstring message)
    : std::runtime_error(NarrowAscii(message)), message_(std::move(message)) {}

SocketError::SocketError(int winsockError)
    : Error(L"Socket Error # " + std::to_wstring(winsockError) + L"\r\n" +
            SocketErrorDescription(winsockError)),
      winsockError_(winsockError) {}

std::wstring SocketErrorDescription(int winsockError) {
  switch (winsockError) {
    case 8: return L"Not enough memory.";
    case 10004: return L"Interrupted system call.";
    case 10009: return L"Bad file number.";
    case 10013: return L"Access denied.";
    case 10014: return L"Bad address.";
    case 10022: return L"Invalid argument.";
    case 10024: return L"Too many open files.";
    case 10035: return L"Operation would block.";
    case 10036: return L"Operation now in progress.";
    case 10037: return L"Operation already in progress.";
    case 10038: return L"Socket operation on non-socket.";
    case 10039: return L"Destination address required.";
    case 10040: return L"Message too long.";
    case 10041: return L"Protocol wrong type for socket.";
    case 10042: return L"Bad protocol option.";
    case 10043: return L"Protocol not supported.";
    case 10044: return L"Socket type not supported.";
    case 10045: return L"Operation not supported on socket.";
    case 10046: return L"Protocol family not supported.";
    case 10047: return L"Address family not supported by protocol family.";
    case 10048: return L"Address already in use.";
    case 10049: return L"Cannot assign requested address.";
    case 10050: return L"Network is down.";
    case 10051: return L"Network is unreachable.";
    case 10052: return L"Net dropped connection or reset.";
    case 10053: return L"Software caused connection abort.";
    case 10054: return L"Connection reset by peer.";
    case 10055: return L"No buffer space available.";
    case 10056: return L"Socket is already connected.";
    case 10057: return L"Socket is not connected.";
    case 10058: return L"Cannot send or receive after socket is closed.";
    case 10059: return L"Too many references, cannot splice.";
    case 10060: return L"Connection timed out.";
    case 10061: return L"Connection refused.";
    case 10062: return L"Too many levels of symbolic links.";
    case 10063: return L"File name too long.";
    case 10064: return L"Host is down.";
    case 10065: return L"No route to host.";
    case 10091: return L"Network subsystem is unavailable.";
    case 10092: return L"Winsock version not supported.";
    case 10093: return L"Network subsystem is not initialized.";
    case 10101: return L"Graceful shutdown in progress.";
    case 10109: return L"Service not found for the socket type.";
    case 11001: return L"Host not found.";
    case 11002: return L"Non-authoritative response (try again or check DNS setup).";
    case 11003: return L"Non-recoverable errors: FORMERR, REFUSED, NOTIMP.";
    case 11004: return L"Valid name, no data record (check DNS setup).";
    default: return L"Unknown error.";
  }
}
