// One share of the descriptor-limit load: many keep-alive connections from
// one source address, most of them idle, a few making requests in a loop.
//
//   conns_client HOST PORT PATH SOURCE CONNS ACTIVE SECONDS MAX_REQUESTS LENGTH
//                [CONNECT_SECONDS [HOLD_SECONDS]]
//
// 1. Opens CONNS connections from SOURCE (bound before connect, so that every
//    source address has its own ephemeral ports), at most 64 at a time not
//    yet answered so that the server's accept queue never overflows, and
//    sends one request on each. Prints
//      READY opened=N replied=N failed=N
//    once every connection has its reply or CONNECT_SECONDS have passed; a
//    failure to open one more (descriptor limit, no port left), or 10 s
//    without a reply while the server holds unanswered ones, ends opening.
// 2. Waits for a line on standard input (at most HOLD_SECONDS). "GO": ACTIVE
//    of the answered connections send requests one after another, each after
//    the reply to the last, for SECONDS or MAX_REQUESTS requests in all; the
//    others stay idle. Then prints
//      DONE requests=N errors=N seconds=S active=N dropped=N
//    (requests answered well, and the time from the start to the last one)
//      HIST <latency in us>:<count> ...
//    (latencies in buckets of at most 1/32 of their value).
// 3. Holds the connections until end-of-file on standard input (at most
//    HOLD_SECONDS), then exits. A reply that is not status 200 with a body
//    of LENGTH bytes counts as an error; "dropped" counts connections the
//    server closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class State { connecting, first_reply, idle, waiting, closed };

struct Conn {
  int fd = -1;
  State state = State::connecting;
  bool active = false;
  std::string in;
  Clock::time_point sent_at;
};

struct Reply {
  bool complete = false;
  bool good = false;
};

// Whether `in` holds one whole reply, and whether it is the expected one.
Reply parse(const std::string& in, long length) {
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  long content_length = -1;
  std::size_t pos = in.find("\r\n");
  while (pos < end) {
    std::size_t next = in.find("\r\n", pos + 2);
    std::string line = in.substr(pos + 2, next - pos - 2);
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (line.rfind("content-length:", 0) == 0) content_length = std::atol(line.c_str() + 15);
    pos = next;
  }
  std::size_t body = end + 4;
  if (content_length < 0) return {true, false};
  if (in.size() < body + content_length) return {};
  bool good = in.compare(0, 12, "HTTP/1.1 200") == 0 && content_length == length &&
              in.size() == body + content_length;
  return {true, good};
}

// Latency buckets: exact below 64 us, then 32 per power of two.
std::uint64_t bucket_of(std::uint64_t us) {
  if (us < 64) return us;
  int shift = std::bit_width(us) - 6;
  return (us >> shift) << shift;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::fprintf(stderr,
                 "usage: conns_client HOST PORT PATH SOURCE CONNS ACTIVE SECONDS MAX_REQUESTS LENGTH "
                 "[CONNECT_SECONDS [HOLD_SECONDS]]\n");
    return 2;
  }
  const char* host = argv[1];
  int port = std::atoi(argv[2]);
  std::string path = argv[3];
  const char* source = argv[4];
  int want = std::atoi(argv[5]);
  int want_active = std::atoi(argv[6]);
  double run_seconds = std::atof(argv[7]);
  long max_requests = std::atol(argv[8]);
  long length = std::atol(argv[9]);
  double connect_seconds = argc > 10 ? std::atof(argv[10]) : 60;
  double hold_seconds = argc > 11 ? std::atof(argv[11]) : 300;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";

  sockaddr_in to{}, from{};
  to.sin_family = from.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1 || inet_pton(AF_INET, source, &from.sin_addr) != 1) {
    std::fprintf(stderr, "conns_client: bad address\n");
    return 2;
  }
  int ep = epoll_create1(0);
  std::vector<Conn> conns;  // by index; epoll data holds index + 1 (0 is standard input)
  conns.reserve(want);
  int opened = 0, replied = 0, failed = 0, pending = 0, dropped = 0;
  long requests = 0, errors = 0;
  std::map<std::uint64_t, long> hist;
  bool running = false;  // the active phase
  Clock::time_point run_start, run_end, last_reply;

  auto close_conn = [&](Conn& c) {
    if (c.state == State::connecting || c.state == State::first_reply) --pending;
    close(c.fd);
    c.state = State::closed;
    c.in.clear();
  };
  auto send_request = [&](Conn& c) {
    c.sent_at = Clock::now();
    return send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  };
  auto may_send = [&] { return running && Clock::now() < run_end && requests < max_requests; };

  // The connections' events; false when standard input has a line or ended.
  auto handle = [&](epoll_event& e, std::string& line) {
    if (e.data.u64 == 0) {
      char b[256];
      ssize_t n = read(0, b, sizeof b);
      if (n <= 0) return false;
      line.append(b, n);
      return line.find('\n') == std::string::npos;
    }
    Conn& c = conns[e.data.u64 - 1];
    if (c.state == State::closed) return true;
    if (c.state == State::connecting) {
      if (!(e.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return true;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (e.events & (EPOLLERR | EPOLLHUP))) {
        ++failed;
        close_conn(c);
        return true;
      }
      ++opened;
      c.state = State::first_reply;
      if (!send_request(c)) {
        ++failed;
        close_conn(c);
      }
      return true;
    }
    if (!(e.events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP))) return true;
    char b[65536];
    for (;;) {
      ssize_t n = recv(c.fd, b, sizeof b, 0);
      if (n > 0) {
        c.in.append(b, n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      // Closed by the server (or reset).
      if (c.state == State::waiting) ++errors;
      ++dropped;
      close_conn(c);
      return true;
    }
    Reply r = parse(c.in, length);
    if (!r.complete) return true;
    c.in.clear();
    if (c.state == State::first_reply) {
      --pending;
      c.state = State::idle;
      if (r.good) ++replied;
      else ++errors;
      return true;
    }
    if (c.state != State::waiting) {  // a reply nobody asked for
      ++errors;
      return true;
    }
    c.state = State::idle;
    if (r.good) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.sent_at).count();
      ++hist[bucket_of(static_cast<std::uint64_t>(us))];
      last_reply = Clock::now();
    } else {
      ++errors;
    }
    if (may_send()) {
      ++requests;
      c.state = State::waiting;
      if (!send_request(c)) {
        ++errors;
        close_conn(c);
      }
    }
    return true;
  };

  epoll_event evs[512];
  std::string line;
  // 1. Open the connections.
  auto start = Clock::now();
  bool can_open = true;
  int last_done = 0;
  auto last_progress = start;
  while (seconds_since(start) < connect_seconds) {
    if (opened + failed + replied != last_done) {
      last_done = opened + failed + replied;
      last_progress = Clock::now();
    } else if (seconds_since(last_progress) > 10) {
      std::fprintf(stderr, "conns_client: no progress for 10 s; %d of %d connections open\n", opened, want);
      break;
    }
    while (can_open && pending < 64 && static_cast<int>(conns.size()) < want) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        std::fprintf(stderr, "conns_client: socket: %s\n", std::strerror(errno));
        can_open = false;
        break;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        std::fprintf(stderr, "conns_client: connect from %s: %s\n", source, std::strerror(errno));
        close(fd);
        ++failed;
        can_open = false;
        break;
      }
      conns.emplace_back().fd = fd;
      ++pending;
      epoll_event e{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.u64 = conns.size()}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    if (pending == 0 && (!can_open || static_cast<int>(conns.size()) >= want)) break;
    int n = epoll_wait(ep, evs, 512, 100);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 != 0) handle(evs[i], line);
    }
  }
  std::printf("READY opened=%d replied=%d failed=%d\n", opened, replied, failed);
  std::fflush(stdout);
  epoll_event stdin_ev{EPOLLIN, {.u64 = 0}};
  epoll_ctl(ep, EPOLL_CTL_ADD, 0, &stdin_ev);

  // 2. Wait for the word, then run the active connections.
  auto wait_line = [&](double limit) {
    line.clear();
    auto t0 = Clock::now();
    while (seconds_since(t0) < limit) {
      int n = epoll_wait(ep, evs, 512, 200);
      for (int i = 0; i < n; ++i) {
        if (!handle(evs[i], line)) return line;
      }
    }
    return std::string();
  };
  if (wait_line(hold_seconds).rfind("GO", 0) == 0) {
    running = true;
    run_start = Clock::now();
    run_end =
        run_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run_seconds));
    int active = 0;
    for (Conn& c : conns) {
      if (active == want_active) break;
      if (c.state != State::idle) continue;
      c.active = true;
      ++active;
      ++requests;
      c.state = State::waiting;
      if (!send_request(c)) {
        ++errors;
        close_conn(c);
      }
    }
    // Until the time is up; then at most 5 s more for the replies in flight.
    auto waiting = [&] {
      return std::any_of(conns.begin(), conns.end(), [](const Conn& c) { return c.state == State::waiting; });
    };
    while (Clock::now() < run_end + std::chrono::seconds(5) && (Clock::now() < run_end || waiting())) {
      int n = epoll_wait(ep, evs, 512, 50);
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 != 0) handle(evs[i], line);
      }
      if (!may_send() && Clock::now() < run_end && !waiting()) break;  // request budget spent
    }
    long unanswered =
        std::count_if(conns.begin(), conns.end(), [](const Conn& c) { return c.state == State::waiting; });
    errors += unanswered;
    long completed = 0;
    for (auto [us, n] : hist) completed += n;
    std::printf("DONE requests=%ld errors=%ld seconds=%.3f active=%d dropped=%d\n", completed, errors,
                completed ? std::chrono::duration<double>(last_reply - run_start).count() : 0.0, active,
                dropped);
    std::printf("HIST");
    for (auto [us, n] : hist) std::printf(" %llu:%ld", static_cast<unsigned long long>(us), n);
    std::printf("\n");
    std::fflush(stdout);
    running = false;
    // 3. Hold until told to close.
    wait_line(hold_seconds);
  }
  for (Conn& c : conns) {
    if (c.state != State::closed) close(c.fd);
  }
  return 0;
}
