// The address of a connection's peer, kept as the accept call gave it and
// put into text only when a log line needs it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace http {

// The text form of an address: host:port, an IPv6 host in square brackets
// (with its zone), an IPv4-mapped address as plain IPv4; "?" for none.
std::string format_peer_address(const sockaddr_storage& addr);

// A peer's address in the room an IPv6 one takes (an IPv4 one fits too).
class PeerAddress {
 public:
  PeerAddress() = default;
  // The address an accept call gave (family AF_UNSPEC: it gave none).
  explicit PeerAddress(const sockaddr_storage& addr);
  // Its text; where the accept call gave none, the system is asked for the
  // socket's peer.
  std::string text(int fd) const;

 private:
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } addr_{};
};

}  // namespace http
