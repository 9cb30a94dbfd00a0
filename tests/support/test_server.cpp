#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
  state_->acceptors = std::make_unique<server::LoopAcceptors>(
      state_->opened.listener, [&served](sys::LoopContext& loop, int fd, const sockaddr_storage& peer) {
        http::serve_connection(loop, fd, peer, served);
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

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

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
  Reply r;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(kTimeoutMs)) {
      r.raw = pending_;
      pending_.clear();
      return r;
    }
  r.head = pending_.substr(0, end);
  std::size_t pos = end + 4;
  std::size_t line_end = r.head.find("\r\n");
  r.status_line = r.head.substr(0, line_end);
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  std::size_t p = line_end == std::string::npos ? r.head.size() : line_end + 2;
  while (p < r.head.size()) {
    std::size_t e = r.head.find("\r\n", p);
    if (e == std::string::npos) e = r.head.size();
    std::string line = r.head.substr(p, e - p);
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
    p = e + 2;
  }
  std::string te = r.header("Transfer-Encoding");
  std::string cl = r.header("Content-Length");
  if (head_only) {
    r.complete = true;
  } else if (te == "chunked") {
    for (;;) {
      std::size_t le;
      while ((le = pending_.find("\r\n", pos)) == std::string::npos)
        if (!fill(kTimeoutMs)) goto done;
      std::size_t size = std::stoul(pending_.substr(pos, le - pos), nullptr, 16);
      while (pending_.size() < le + 2 + size + 2)
        if (!fill(kTimeoutMs)) goto done;
      r.body.append(pending_, le + 2, size);
      pos = le + 2 + size + 2;
      if (size == 0) {
        r.complete = true;
        break;
      }
    }
  } else if (!cl.empty()) {
    std::size_t n = std::stoul(cl);
    while (pending_.size() < pos + n)
      if (!fill(kTimeoutMs)) break;
    r.body = pending_.substr(pos, n);
    r.complete = r.body.size() == n;
    pos = std::min(pending_.size(), pos + n);
  } else {
    while (fill(kTimeoutMs)) {
    }
    r.body = pending_.substr(pos);
    pos = pending_.size();
    r.complete = true;
  }
done:
  pos = std::min(pos, pending_.size());
  r.raw = pending_.substr(0, pos);
  pending_.erase(0, pos);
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

namespace {

// Whether text is an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool is_fixdate(std::string_view t) {
  static constexpr std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char want = shape[i];
    const char got = t[i];
    const bool digit = got >= '0' && got <= '9';
    const bool letter = (got >= 'A' && got <= 'Z') || (got >= 'a' && got <= 'z');
    if (want == '0' ? !digit : (want == 'A' || want == 'a') ? !letter : want != got) return false;
  }
  return true;
}

}  // namespace

std::string replace_date_lines(std::string bytes, std::string_view with) {
  constexpr std::string_view prefix = "Date: ";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = bytes.find(prefix, pos);
    if (at == std::string::npos) break;
    std::size_t date = at + prefix.size();
    std::string_view rest = std::string_view(bytes).substr(date);
    if (rest.size() >= 31 && is_fixdate(rest.substr(0, 29)) && rest.substr(29, 2) == "\r\n") {
      out.append(bytes, pos, at - pos);
      out.append(with);
      pos = date + 31;
    } else {
      out.append(bytes, pos, date - pos);
      pos = date;
    }
  }
  out.append(bytes, pos, std::string::npos);
  return out;
}

std::string exchange(std::uint16_t port, std::string_view request) {
  Client c(port);
  c.send(request);
  return c.read_all();
}

}  // namespace testing_support
