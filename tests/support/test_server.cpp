#include "support/test_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <thread>

#include "server/listener.h"
#include "server/loop_acceptors.h"
#include "server/workers.h"
#include "sys/blocking_pool.h"

namespace testing_support {

namespace {

constexpr int kTimeoutMs = 5000;

}  // namespace

// The server as the binary runs it, on a port of its own: worker loops that
// accept on the listener and serve what they accept.
struct TestServer::State {
  State(http::Handler h, unsigned threads)
      : handler(std::move(h)), opened(server::open_listener(":0")), workers(threads) {}
  http::Handler handler;
  server::ListenResult opened;
  server::Workers workers;
  std::unique_ptr<server::LoopAcceptors> acceptors;
};

TestServer::TestServer(http::Handler handler, unsigned threads)
    : state_(std::make_unique<State>(std::move(handler), std::max(1u, threads))) {
  if (!state_->opened.error.empty()) throw std::runtime_error(state_->opened.error);
  const std::string& address = state_->opened.listener.address;
  port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  const http::Handler& served = state_->handler;
  const auto first = state_->opened.listener.deferred ? sys::Stream::FirstBytes::with_accept
                                                      : sys::Stream::FirstBytes::awaited;
  state_->acceptors = std::make_unique<server::LoopAcceptors>(
      state_->opened.listener,
      [&served, first](sys::LoopContext& loop, int fd, const sockaddr_storage& peer) {
        http::serve_connection(loop, fd, peer, served, first);
      });
  for (std::size_t i = 0; i < state_->workers.size(); ++i) state_->acceptors->start(state_->workers.loop(i));
}

TestServer::~TestServer() {
  // A call on the blocking pool may still be posting to a loop: the loops
  // stay until none is out (a bounded wait: one may be stuck for good).
  for (int i = 0; i < 10000 && sys::blocking_calls_in_flight() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

sys::LoopContext& TestServer::loop(std::size_t i) { return state_->workers.loop(i); }

Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool Client::wait_until_received() {
  // The bytes in the send queue: those not sent yet and those not acknowledged.
  return eventually([this] {
    int queued = -1;
    return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
  });
}

bool Client::fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

Reply Client::read_reply(bool head_only) {
  for (;;) {
    if (std::optional<Reply> r = parse_reply(pending_, head_only, false)) {
      pending_.erase(0, r->raw.size());
      return *r;
    }
    if (!fill(kTimeoutMs)) break;
  }
  // The stream ended (or the timeout passed): the reply goes as far as it got.
  Reply r = *parse_reply(pending_, head_only, true);
  pending_.erase(0, r.raw.size());
  return r;
}

std::string Client::read_all() {
  while (fill(kTimeoutMs)) {
  }
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool Client::closed_by_server(int timeout_ms) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string exchange(std::uint16_t port, std::string_view request) {
  Client c(port);
  c.send(request);
  return c.read_all();
}

}  // namespace testing_support
