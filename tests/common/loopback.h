#pragma once
// Real connections on 127.0.0.1 for the connector tests, over POSIX sockets natively and
// Windows Sockets under Wine alike: a listener with an ephemeral port, and a one-connection
// HTTP server that plays a script.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#ifdef _WIN32
#include "platform/socket_handles.h"
using TestSocket = UniqueSocket;
#else
#include "unique_fd.h"
using TestSocket = UniqueFd;
#endif

// Windows Sockets started for as long as the object lives (nothing to do on POSIX).
class SocketLibrary {
 public:
  SocketLibrary();
  ~SocketLibrary();
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
};

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8);
  bool listening() const { return static_cast<bool>(socket_); }
  uint16_t port() const { return port_; }
  const TestSocket& socket() const { return socket_; }
  // A connection to this listener that nobody accepts: with a backlog of 0 it fills the queue,
  // and further attempts go unanswered.
  TestSocket ConnectUnaccepted() const;

 private:
  SocketLibrary library_;
  TestSocket socket_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens: a listener's, closed again.
uint16_t UnusedLoopbackPort();

// What the server does once the request is in.
struct Script {
  std::string reply;      // "%PORT%" in it becomes the server's port
  bool holdOpen = false;  // stay silent after the reply until the test ends or the client
                          // closes
  int resetAfterMs = -1;  // then abort the connection (RST) after this long
  int trickleMs = 0;      // send the reply a byte at a time, one every trickleMs
};

// One connection: records the request up to its empty line, plays the script, then closes.
// Connections after the first are only counted (a client that followed a redirect would
// make one). Everything is bounded by a 10 s deadline.
class ScriptedServer {
 public:
  ScriptedServer() = default;  // listening; Serve starts the script
  explicit ScriptedServer(Script script) { Serve(std::move(script)); }
  ~ScriptedServer() { Finish(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void Serve(Script script);
  void Serve(std::string reply, bool holdOpen) { Serve(Script{std::move(reply), holdOpen}); }

  bool listening() const { return listener_.listening(); }
  uint16_t port() const { return listener_.port(); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port()); }

  // Stops the server; afterwards request() and connections() are final.
  void Finish();
  const std::string& request() {
    Finish();
    return request_;
  }
  int connections() {
    Finish();
    return connections_;
  }
  // Whether the client closes the connection, while the script holds it open, within `wait`.
  bool SeesCloseWithin(std::chrono::milliseconds wait) const;

 private:
  bool Expired(std::chrono::steady_clock::time_point deadline) const {
    return stop_ || std::chrono::steady_clock::now() > deadline;
  }
  void Run(const Script& script);

  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> peerClosed_{false};
  std::thread thread_;
  std::string request_;
  int connections_ = 0;
};
