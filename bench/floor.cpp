// The floor: the least a server can do for the 1 KiB keep-alive load, to
// show how far every other server is from the machine's limit.
//
//   floor PORT
//
// Two threads, each with its own epoll and its own SO_REUSEPORT listener;
// sockets non-blocking from accept and registered once, edge-triggered. Per
// request one recv and one send of a fixed reply, whatever the path: heads are
// only counted (each "\r\n\r\n" is one request, so pipelined requests get one
// reply each). A request line ending in HTTP/1.0 closes the connection after
// the reply, so that clients that wait for the close see one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_reply;    // the reply, repeated: one send covers pipelined requests
std::size_t g_one = 0;  // length of one reply

struct Conn {
  unsigned match = 0;    // bytes of "\r\n\r\n" matched at the end of what came in
  std::size_t owed = 0;  // reply bytes still to send
  std::size_t sent = 0;  // reply bytes sent so far (position in the repeated reply)
  bool close_after = false;
};
std::vector<Conn> g_conns;  // by descriptor; each belongs to one thread

void drop(int fd) {
  g_conns[fd] = Conn{};
  close(fd);
}

// Sends what is owed; false once the connection is closed.
bool flush(int fd) {
  Conn& c = g_conns[fd];
  while (c.owed > 0) {
    std::size_t at = c.sent % g_one;
    std::size_t n = std::min(c.owed, g_reply.size() - at);
    ssize_t k = send(fd, g_reply.data() + at, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EAGAIN) return true;  // EPOLLOUT, registered from the start, resumes
      drop(fd);
      return false;
    }
    c.owed -= k;
    c.sent += k;
  }
  if (!c.close_after) return true;
  drop(fd);
  return false;
}

// hup: the peer has closed its side, so the read after the last data finds
// the end (no later edge would come for it).
void on_readable(int fd, bool hup) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) drop(fd);
      return;
    }
    Conn& c = g_conns[fd];
    for (ssize_t i = 0; i < n; ++i) {
      c.match = buf[i] == "\r\n\r\n"[c.match] ? c.match + 1 : buf[i] == '\r' ? 1 : 0;
      if (c.match == 4) {
        c.owed += g_one;
        c.match = 0;
      }
    }
    if (memmem(buf, n, " HTTP/1.0\r\n", 11)) c.close_after = true;
    // A short read took everything there was: data that comes later is a new edge.
    if (!flush(fd) || (n < static_cast<ssize_t>(sizeof buf) && !hup)) return;
  }
}

void serve(int port) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) {
    perror("floor: listen");
    std::exit(1);
  }
  int ep = epoll_create1(0);
  epoll_event ev{EPOLLIN | EPOLLET, {.fd = lfd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        int c;
        while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          if (static_cast<std::size_t>(c) >= g_conns.size()) {
            close(c);  // beyond the table sized from the descriptor limit
            continue;
          }
          epoll_event cev{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      std::uint32_t e = evs[i].events;
      if (e & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))
        on_readable(fd, e & (EPOLLHUP | EPOLLERR | EPOLLRDHUP));
      else if (e & EPOLLOUT) flush(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 18084;
  std::string body(1024, 'x');
  std::string one = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1024\r\n\r\n" + body;
  g_one = one.size();
  for (int i = 0; i < 16; ++i) g_reply += one;
  g_conns.resize(static_cast<std::size_t>(sysconf(_SC_OPEN_MAX)));
  std::thread other(serve, port);
  serve(port);
}
