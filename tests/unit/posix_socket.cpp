/*
 * Gives the HTTP client a POSIX TCP connection behind its Socket interface.
 * PosixConnector::Connect resolves the host, tries each resolved address in turn, and hands the
 * first connected descriptor to a PosixSocket, which owns it through FileDescriptor and closes it
 * when destroyed. SendAll and Receive retry on EINTR. Any other failure is turned into a Windows
 * Sockets number by WinsockErrorFromErrno and thrown as SocketError, so callers see the same
 * numbers as on Windows.
 */
#include "posix_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "update/errors.h"

namespace {

// Move-only owner of one descriptor, with -1 meaning none; whichever object holds it last closes
// it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // The self-move check matters: without it, the descriptor being taken would be closed first and
  // then kept.
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

class PosixSocket final : public Socket {
 public:
  PosixSocket(FileDescriptor fd, std::chrono::milliseconds readTimeout)
      : fd_(std::move(fd)), readTimeout_(readTimeout) {}

  // send may write only part of the bytes, so the loop drops the sent prefix and sends again.
  // MSG_NOSIGNAL makes a peer that has closed report EPIPE (mapped to 10053) instead of raising
  // SIGPIPE.
  void SendAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throw SocketError(WinsockErrorFromErrno(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }

  // Waits for readability before each recv and returns what recv gave, so 0 means the peer closed.
  // A timeout of zero or less becomes -1, which makes poll wait without end. After EINTR the loop
  // polls again with the full timeout.
  size_t Receive(char* buffer, size_t capacity) override {
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      int timeout = readTimeout_.count() > 0 ? static_cast<int>(readTimeout_.count()) : -1;
      int ready = ::poll(&p, 1, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw SocketError(WinsockErrorFromErrno(errno));
      }
      if (ready == 0) throw Error(L"Read timed out.");
      ssize_t got = ::recv(fd_.get(), buffer, capacity, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw SocketError(WinsockErrorFromErrno(errno));
      }
      return static_cast<size_t>(got);
    }
  }

 private:
  FileDescriptor fd_;
  std::chrono::milliseconds readTimeout_;
};

}  // namespace

// EPIPE and ECONNABORTED both map to 10053; any errno not listed gives 10000.
int WinsockErrorFromErrno(int error) {
  switch (error) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case EPIPE:
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10000;  // no Windows counterpart: "Unknown error."
  }
}

std::unique_ptr<Socket> PosixConnector::Connect(const std::string& host, uint16_t port,
                                                std::chrono::milliseconds readTimeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // Every resolution failure, whatever getaddrinfo's code, is thrown as 11001.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw SocketError(11001);
  }
  // The list is freed on every exit: the return from inside the loop, the final throw, and any
  // exception.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

  // The error reported is errno from the last address tried, from socket or from connect.
  int lastError = ECONNREFUSED;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec. If connect fails, fd
    // closes at the end of the iteration.
    FileDescriptor fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      lastError = errno;
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      return std::make_unique<PosixSocket>(std::move(fd), readTimeout);
    }
    lastError = errno;
  }
  throw SocketError(WinsockErrorFromErrno(lastError));
}
