#pragma once
// The program's errors. Each carries exactly the text the user is shown in the error box.
#include <stdexcept>
#include <string>

class Error : public std::runtime_error {
 public:
  explicit Error(std::wstring message);
  const std::wstring& message() const noexcept { return message_; }

 private:
  std::wstring message_;
};

// A final HTTP status outside 200..299: the message is the status line as received.
class HttpProtocolError : public Error {
 public:
  HttpProtocolError(std::wstring statusLine, int statusCode)
      : Error(std::move(statusLine)), statusCode_(statusCode) {}
  int statusCode() const noexcept { return statusCode_; }

 private:
  int statusCode_;
};

// A socket failure: SocketErrorText(n, SocketErrorDescription(n)), n a Windows Sockets number.
class SocketError : public Error {
 public:
  explicit SocketError(int winsockError);
  int winsockError() const noexcept { return winsockError_; }

 private:
  int winsockError_;
};

// The description of a Windows Sockets error number (kSocketErrorDescriptions, base/texts.h),
// kUnknownErrorText for a number not listed.
std::wstring SocketErrorDescription(int winsockError);
