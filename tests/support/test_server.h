// An in-process server on an ephemeral loopback port, and a raw client, for
// socket-level tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/connection.h"
#include "support/reply.h"

namespace testing_support {

// Serves the handler on 127.0.0.1:<port> until destroyed, with connections
// handed in turn to the given number of worker threads.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, unsigned threads = 1);
  ~TestServer();
  std::uint16_t port() const { return port_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A raw client connection with a read timeout.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Reads one reply; head_only for replies without body (HEAD, 304, 204, 1xx).
  Reply read_reply(bool head_only = false);
  // Reads everything until the server closes (or the timeout passes).
  std::string read_all();
  // Whether the server has closed the connection (reads end within the timeout).
  bool closed_by_server(int timeout_ms = 2000);
  void shutdown_write();
  int fd() const { return fd_; }

 private:
  bool fill(int timeout_ms);
  int fd_ = -1;
  std::string pending_;
};

// Sends the bytes on a new connection and returns everything the server
// writes until it closes the connection.
std::string exchange(std::uint16_t port, std::string_view request);

}  // namespace testing_support
