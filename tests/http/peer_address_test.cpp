#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/connection.h"

namespace {

sockaddr_storage ipv4(const char* host, unsigned port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host, &a->sin_addr);
  return ss;
}

sockaddr_storage ipv6(const char* host, unsigned port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET6, host, &a->sin6_addr);
  return ss;
}

TEST(PeerAddress, TextFormsOfTheAddressesAnAcceptGives) {
  struct Case {
    sockaddr_storage addr;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ipv4("192.0.2.7", 80), "192.0.2.7:80"},
      {ipv6("::ffff:192.0.2.7", 8080), "192.0.2.7:8080"},  // a mapped IPv4 client shows as IPv4
      {ipv6("2001:db8::1", 443), "[2001:db8::1]:443"},
      {ipv6("::1", 65535), "[::1]:65535"},
      {sockaddr_storage{}, "?"},  // no address given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::format_peer_address(c.addr), c.text);
  }
}

}  // namespace
