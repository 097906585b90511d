#pragma once
// Servers scripted per "host:port" for the release transfer's tests, and the answers they
// give most.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "memory_socket.h"
#include "base/errors.h"
#include "update/http_client.h"

// Answers by "host:port", each connection the next answer scripted for it; records what
// was asked where.
class ScriptedServers final : public SocketConnector {
 public:
  struct Answer {
    std::string bytes;
    MemorySocket::Shape shape;
  };
  explicit ScriptedServers(FakeClock& clock) : clock_(clock) {}
  void Script(const std::string& where, std::string bytes, MemorySocket::Shape shape = {}) {
    if (shape.piece == SIZE_MAX) shape.piece = 1000;
    shape.clock = &clock_;
    answers_[where].push_back(Answer{std::move(bytes), std::move(shape)});
  }
  std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port,
                                  std::chrono::milliseconds) override {
    const std::string where = host + ":" + std::to_string(port);
    connections.push_back(where);
    auto& queue = answers_[where];
    if (queue.empty()) throw SocketError(10061);
    Answer answer = std::move(queue.front());
    queue.erase(queue.begin());
    return std::make_unique<Recorded>(*this, std::move(answer));
  }
  std::vector<std::string> connections;
  std::vector<std::string> requests;

 private:
  class Recorded final : public Socket {
   public:
    Recorded(ScriptedServers& servers, Answer answer)
        : servers_(servers), socket_(std::move(answer.bytes), std::move(answer.shape)) {}
    void SendAll(std::string_view bytes) override { servers_.requests.emplace_back(bytes); }
    std::optional<size_t> Receive(char* buffer, size_t capacity,
                                  std::chrono::milliseconds wait) override {
      return socket_.Receive(buffer, capacity, wait);
    }

   private:
    ScriptedServers& servers_;
    MemorySocket socket_;
  };
  FakeClock& clock_;
  std::map<std::string, std::vector<Answer>> answers_;
};

// A whole body, by its length.
inline std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// A redirect to `location`, with a body of its own that is not read.
inline std::string Redirect(const std::string& location, int status = 302) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 3\r\n\r\nabc";
}
