// Requests to a file service over a socket, and the fixture content whose
// bytes spell out their own offsets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/root_handler.h"
#include "support/test_server.h"

namespace fileserver_testing {

// The file service for a root directory on a test server, behind the
// dispatch and the router as the server runs it (the router cleans paths).
class FileServer {
 public:
  explicit FileServer(const std::string& root) : handler_(root), server_(handler_.handler) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  app::RootHandler handler_;
  testing_support::TestServer server_;
};

// Content of the given size made of 10-byte blocks "X%03dXXXXXX", each
// holding its own offset, so every range can be checked by eye
// (bytes 990-999 are "X990XXXXXX").
inline std::string offset_bytes(std::size_t size) {
  std::string out;
  out.reserve(size + 10);
  char block[16];
  for (std::size_t at = 0; at < size; at += 10) {
    std::snprintf(block, sizeof block, "X%03zuXXXXXX", at % 1000);
    out.append(block, 10);
  }
  out.resize(size);
  return out;
}

// Sends one HTTP/1.1 request on a new connection and reads its reply.
// extra holds whole header lines, each ending in "\r\n". no_body reads only
// the head (HEAD requests always; 304 replies have no framing to read by).
inline testing_support::Reply request(std::uint16_t port, std::string_view method, std::string_view target,
                                      std::string_view extra = {}, bool no_body = false) {
  testing_support::Client client(port);
  std::string head;
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  head.append(extra).append("\r\n");
  client.send(head);
  return client.read_reply(no_body || method == "HEAD");
}

// How many times the reply carries the header.
inline std::size_t header_count(const testing_support::Reply& r, const std::string& name) {
  return r.headers.count(name);
}

}  // namespace fileserver_testing
