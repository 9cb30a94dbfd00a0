#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/peer_address.h"

namespace {

// An address of either family, as an accept call would fill it in.
sockaddr_storage address(int family, const char* host, unsigned port) {
  sockaddr_storage ss{};
  const auto net_port = htons(static_cast<std::uint16_t>(port));
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_port = net_port;
    inet_pton(AF_INET, host, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_port = net_port;
    inet_pton(AF_INET6, host, &a->sin6_addr);
  }
  ss.ss_family = static_cast<sa_family_t>(family);
  return ss;
}

TEST(PeerAddress, TextFormsOfTheAddressesAnAcceptGives) {
  struct Case {
    sockaddr_storage addr;
    std::string text;
  };
  const std::vector<Case> cases = {
      {address(AF_INET, "192.0.2.7", 80), "192.0.2.7:80"},
      {address(AF_INET6, "::ffff:192.0.2.7", 8080), "192.0.2.7:8080"},  // a mapped IPv4 client shows as IPv4
      {address(AF_INET6, "2001:db8::1", 443), "[2001:db8::1]:443"},
      {address(AF_INET6, "::1", 65535), "[::1]:65535"},
      {sockaddr_storage{}, "?"},  // no address given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::format_peer_address(c.addr), c.text);
  }
}

}  // namespace
