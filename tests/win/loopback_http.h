#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the download tests: fixed answers by path,
// one request per connection, "Connection: close". Records every request line it saw.
#include "platform/socket_handles.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"  // the listener, Windows Sockets started with it

class LoopbackHttp {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string headers;  // further header lines, each ending in CR LF
  };

  LoopbackHttp() {
    if (listener_.listening()) thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  int Port() const { return listener_.port(); }
  std::wstring Url(const std::string& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(Port()) + std::wstring(path.begin(), path.end());
  }
  void Set(const std::string& path, int status, std::string body, std::string headers = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = Answer{status, std::move(body), std::move(headers)};
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Bounded: polls the stop flag every 50 ms, serves at most 200 connections.
  void Serve() {
    for (int served = 0; served < 200 && !stop_;) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_.socket().get(), &readable);
      timeval wait{0, 50000};
      if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
      UniqueSocket client(::accept(listener_.socket().get(), nullptr, nullptr));
      if (!client) continue;
      ++served;
      Respond(client.get());
    }
  }

  void Respond(SOCKET client) {
    DWORD timeout = 5000;
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                 sizeof timeout);
    // A client that stops reading (a transfer stopped past its size) must not hold the
    // server's thread, and with it the test, in a send.
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                 sizeof timeout);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, got);
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t start = line.find(' ') + 1;
    const std::string path = line.substr(start, line.find(' ', start) - start);
    LoopbackHttp::Answer answer{404, "<html>not found</html>", ""};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(line);
      auto found = answers_.find(path);
      if (found != answers_.end()) answer = found->second;
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                           (answer.status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(answer.body.size()) + "\r\n" + answer.headers +
                           "Connection: close\r\n\r\n";
    if (line.rfind("HEAD ", 0) != 0) response += answer.body;
    for (size_t sent = 0; sent < response.size();) {
      int n = ::send(client, response.data() + sent, static_cast<int>(response.size() - sent), 0);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(client, SD_SEND);
  }

  LoopbackListener listener_{16};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, LoopbackHttp::Answer> answers_;
  std::vector<std::string> requests_;
};
