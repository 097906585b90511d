#pragma once
// Connecting to a host of several addresses: the first to answer wins (RaceConnect), each
// system giving its half through ConnectAttempts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "update/clock.h"
#include "update/socket.h"

// The system's half of a connection to every address of a host (RaceConnect): each real
// connector implements it with non-blocking sockets, tests with a double.
class ConnectAttempts {
 public:
  struct Finished {
    size_t address;  // the attempt's index into the resolver's answer
    int error;       // 0: connected; else the attempt's Windows Sockets error number
  };
  virtual ~ConnectAttempts() = default;
  // Resolves host:port and returns how many addresses came, kept in the resolver's order.
  // Throws SocketError with the resolver's own number.
  virtual size_t Resolve(const std::string& host, uint16_t port) = 0;
  // Starts connecting to address `address` without waiting: 0 when under way, else the
  // error number of an attempt that failed at once.
  virtual int Start(size_t address) = 0;
  // Waits at most `wait` for any attempt under way to end; nullopt when none ended in that
  // time. An attempt reported here is no longer under way.
  virtual std::optional<Finished> WaitForAny(std::chrono::milliseconds wait) = 0;
  // The connected socket of `address`; every other attempt is closed.
  virtual std::unique_ptr<Socket> Keep(size_t address) = 0;
  // Closes every attempt still under way.
  virtual void CloseAll() = 0;
};

// Head start of one address over the next (RFC 8305's Connection Attempt Delay).
inline constexpr std::chrono::milliseconds kConnectAttemptDelay{250};
// Addresses tried at most, from the resolver's first: one socket each, waited for together
// (select() on Windows takes 64 sockets at most).
inline constexpr size_t kMaxConnectAttempts = 16;

// Connects to the addresses of `host` in the resolver's order, IPv6 and IPv4 alike, in the
// manner of RFC 8305: the next address is tried kConnectAttemptDelay after the previous
// attempt began, or at once when that one failed; the first to connect wins and the others
// are closed. nullptr when none had connected within `wait` (every attempt closed then).
// When every address failed, throws SocketError with the last failure's number (a resolver
// with no address: 11001).
std::unique_ptr<Socket> RaceConnect(ConnectAttempts& attempts, const std::string& host,
                                    uint16_t port, std::chrono::milliseconds wait,
                                    MonotonicClock& clock = SystemClock());
