#pragma once
// The error catcher: runs a call and tells which of the program's errors it threw, with the
// text the error box would show and the error's number. Any other exception passes through,
// so a test or fuzz target still sees it as a crash.
#include <ostream>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/text.h"

struct Caught {
  enum class Kind { kNone, kError, kProtocol, kSocket };
  Kind kind = Kind::kNone;
  std::wstring message;
  int code = 0;  // a protocol error's HTTP status, a socket error's Windows Sockets number

  explicit operator bool() const { return kind != Kind::kNone; }
  // The message as ASCII, or "(no error)" when the call threw none, for readable comparisons.
  std::string text() const { return kind == Kind::kNone ? "(no error)" : NarrowAscii(message); }
};

inline void PrintTo(Caught::Kind kind, std::ostream* os) {
  static const char* const kNames[] = {"no error", "Error", "HttpProtocolError", "SocketError"};
  *os << kNames[static_cast<int>(kind)];
}

template <typename Call>
Caught CatchError(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const HttpProtocolError& e) {
    return Caught{Caught::Kind::kProtocol, e.message(), e.statusCode()};
  } catch (const SocketError& e) {
    return Caught{Caught::Kind::kSocket, e.message(), e.winsockError()};
  } catch (const Error& e) {
    return Caught{Caught::Kind::kError, e.message(), 0};
  }
  return Caught{};
}

// The text of the error `call` threw, as ASCII; "(no error)" when it threw none.
template <typename Call>
std::string ErrorText(Call&& call) {
  return CatchError(std::forward<Call>(call)).text();
}
