#include "base/errors.h"

#include "base/text.h"
#include "base/texts.h"

// what() is for diagnostics only; the wide message is what the user sees.
Error::Error(std::wstring message)
    : std::runtime_error(NarrowAscii(message)), message_(std::move(message)) {}

SocketError::SocketError(int winsockError)
    : Error(SocketErrorText(winsockError, SocketErrorDescription(winsockError))),
      winsockError_(winsockError) {}

std::wstring SocketErrorDescription(int winsockError) {
  for (const SocketErrorDescriptionText& row : kSocketErrorDescriptions) {
    if (row.winsockError == winsockError) return row.text;
  }
  return kUnknownErrorText;
}
