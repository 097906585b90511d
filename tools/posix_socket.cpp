/*
 * Implements the connector on POSIX sockets but reports Windows Sockets error numbers, so callers
 * see the same codes as on Windows. PosixAttempts resolves a host, starts a non-blocking connect
 * per address, polls those still under way, and hands the one that connected back as a blocking
 * PosixSocket. Resolve must come before Start, and Keep only after WaitForAny has reported a
 * success for that address. PosixSocket's Receive bounds each read with poll; a wait that expires
 * closes the descriptor, after which both calls throw 10038. Connect runs a fresh PosixAttempts
 * through RaceConnect.
 */
#include "posix_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>

#include "unique_fd.h"
#include "base/errors.h"
#include "update/connect_race.h"

namespace {

// Milliseconds for poll(), never more than it takes.
int PollWait(std::chrono::milliseconds wait) {
  // 0 (not −1) for zero or negative waits makes poll return at once instead of blocking forever; 3
  // 000 000 000 ms is clamped to 2147483647, the largest int.
  if (wait.count() <= 0) return 0;
  return wait.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(wait.count());
}

class PosixSocket final : public Socket {
 public:
  explicit PosixSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  void SendAll(std::string_view bytes) override {
    if (fd_.get() < 0) throw SocketError(10038);  // WSAENOTSOCK: given up by an earlier wait
    while (!bytes.empty()) {
      // send may write only part, so the loop drops what went and sends the rest. MSG_NOSIGNAL
      // turns a closed peer into EPIPE (10053) instead of a SIGPIPE.
      ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throw SocketError(WinsockErrorFromErrno(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }

  std::optional<size_t> Receive(char* buffer, size_t capacity,
                                std::chrono::milliseconds wait) override {
    if (fd_.get() < 0) throw SocketError(10038);
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, PollWait(wait));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw SocketError(WinsockErrorFromErrno(errno));
      }
      if (ready == 0) {
        fd_.reset();  // a wait that ends empty gives the connection up, as on Windows
        return std::nullopt;
      }
      // A return of 0 is the peer's orderly close, given back as Some(0) so it stays distinct from
      // an expired wait (nullopt).
      ssize_t got = ::recv(fd_.get(), buffer, capacity, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw SocketError(WinsockErrorFromErrno(errno));
      }
      return static_cast<size_t>(got);
    }
  }

 private:
  UniqueFd fd_;
};

// One non-blocking socket per address, waited for together with poll().
class PosixAttempts final : public ConnectAttempts {
 public:
  size_t Resolve(const std::string& host, uint16_t port) override {
    addrinfo hints{};
    // AF_UNSPEC returns both IPv4 and IPv6 addresses, in the resolver's order.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (result != 0) throw SocketError(WinsockErrorFromResolver(result, errno));
    // list_ owns the resolver's list, which must outlive addresses_ because those pointers point
    // into it.
    list_.reset(found);
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) addresses_.push_back(ai);
    return addresses_.size();
  }

  // Returns 0 once a connect is under way or done, otherwise a Winsock error; at() throws on an
  // index past the resolved list.
  int Start(size_t address) override {
    const addrinfo& ai = *addresses_.at(address);
    UniqueFd fd(
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (fd.get() < 0) return WinsockErrorFromErrno(errno);
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0 && errno != EINPROGRESS) {
      return WinsockErrorFromErrno(errno);
    }
    underWay_.emplace_back(address, std::move(fd));  // one connected at once is writable now
    return 0;
  }

  // polled is built in underWay_ order, so polled[i] belongs to underWay_[i]. Only the first ready
  // attempt is reported per call; any others stay for the next call. An EINTR counts like an
  // expired wait.
  std::optional<Finished> WaitForAny(std::chrono::milliseconds wait) override {
    std::vector<pollfd> polled;
    for (const auto& attempt : underWay_)
      polled.push_back(pollfd{attempt.second.get(), POLLOUT, 0});
    const int ready = ::poll(polled.data(), polled.size(), PollWait(wait));
    if (ready < 0 && errno != EINTR) throw SocketError(WinsockErrorFromErrno(errno));
    if (ready <= 0) return std::nullopt;  // the race asks again with what is left of its time
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // SO_ERROR holds the outcome of the non-blocking connect: 0 means connected, anything else
      // is the failure's errno.
      if (::getsockopt(polled[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      const Finished ended{underWay_[i].first, error == 0 ? 0 : WinsockErrorFromErrno(error)};
      if (error == 0) {
        connected_ = std::move(underWay_[i]);
      }
      // Erasing a failed attempt closes its socket; a successful one has already moved into
      // connected_.
      underWay_.erase(underWay_.begin() + static_cast<std::ptrdiff_t>(i));
      return ended;
    }
    return std::nullopt;
  }

  // Closes every other attempt first, then throws 10022 unless this address is the one that
  // connected and has not yet been taken. O_NONBLOCK is cleared because SendAll treats EAGAIN as
  // an error and Receive waits with poll instead.
  std::unique_ptr<Socket> Keep(size_t address) override {
    CloseAll();
    if (connected_.first != address || connected_.second.get() < 0) throw SocketError(10022);
    UniqueFd fd = std::move(connected_.second);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
      throw SocketError(WinsockErrorFromErrno(errno));
    }
    return std::make_unique<PosixSocket>(std::move(fd));
  }

  void CloseAll() override { underWay_.clear(); }

 private:
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list_{nullptr, ::freeaddrinfo};
  std::vector<addrinfo*> addresses_;
  std::vector<std::pair<size_t, UniqueFd>> underWay_;
  // SIZE_MAX with an empty descriptor means nothing has connected.
  std::pair<size_t, UniqueFd> connected_{SIZE_MAX, UniqueFd()};
};

}  // namespace

// errno to its numeric Windows Sockets counterpart. EPIPE and ECONNABORTED both become 10053;
// anything unlisted becomes 10000.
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

// getaddrinfo's result codes to Windows Sockets numbers. EAI_NODATA and EAI_ADDRFAMILY both give
// 11004, EAI_SYSTEM defers to the saved errno, and EAI_NONAME falls to 11001.
int WinsockErrorFromResolver(int result, int savedErrno) {
  switch (result) {
    case EAI_AGAIN: return 11002;   // WSATRY_AGAIN
    case EAI_FAIL: return 11003;    // WSANO_RECOVERY
    case EAI_NODATA: return 11004;  // WSANO_DATA
    case EAI_ADDRFAMILY: return 11004;
    case EAI_FAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SERVICE: return 10109;  // WSATYPE_NOT_FOUND
    case EAI_BADFLAGS: return 10022;
    case EAI_MEMORY: return 8;  // WSA_NOT_ENOUGH_MEMORY
    case EAI_SYSTEM: return WinsockErrorFromErrno(savedErrno);
    default: return 11001;  // EAI_NONAME and the rest: WSAHOST_NOT_FOUND
  }
}

std::unique_ptr<Socket> PosixConnector::Connect(const std::string& host, uint16_t port,
                                                std::chrono::milliseconds wait) {
  // A new attempt set per call, so no addresses or sockets carry over between connections.
  PosixAttempts attempts;
  return RaceConnect(attempts, host, port, wait);
}
