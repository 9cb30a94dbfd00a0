/*
 * Stores a peer address compactly and formats it on demand. The constructor copies only IPv4 and
 * IPv6 addresses; any other family leaves the union zeroed, which text() takes as the sign to ask
 * the socket instead. Both routes end in format_peer_address.
 */
#include "http/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace http {

std::string format_peer_address(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const unsigned port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::string out = "[" + std::string(host);
    char zone[IF_NAMESIZE];
    // The zone is left out when its index no longer names an interface.
    if (a->sin6_scope_id != 0 && if_indextoname(a->sin6_scope_id, zone)) out += "%" + std::string(zone);
    return out + "]:" + std::to_string(port);
  }
  return "?";
}

PeerAddress::PeerAddress(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) std::memcpy(&addr_.v4, &addr, sizeof addr_.v4);
  else if (addr.ss_family == AF_INET6) std::memcpy(&addr_.v6, &addr, sizeof addr_.v6);
}

std::string PeerAddress::text(int fd) const {
  sockaddr_storage ss{};
  if (addr_.any.sa_family == AF_INET || addr_.any.sa_family == AF_INET6) {
    std::memcpy(&ss, &addr_, sizeof addr_);
  } else {
    socklen_t len = sizeof ss;
    // This needs a descriptor that is still open and connected; otherwise the text is "?".
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  }
  return format_peer_address(ss);
}

}  // namespace http
