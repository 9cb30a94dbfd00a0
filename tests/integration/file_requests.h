// Requests to a file service over in-memory connections, and the fixture
// content whose bytes spell out their own offsets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/root_handler.h"
#include "support/memory_connection.h"
#include "support/reply.h"

namespace fileserver_testing {

// The file service for a root directory behind the dispatch and the router,
// as the server runs it (the router cleans paths), serving its connections
// on one loop that the test runs.
class FileServer {
 public:
  explicit FileServer(const std::string& root) : root_(root) {}

  // A new connection.
  std::unique_ptr<testing_support::MemoryClient> connect() {
    return std::make_unique<testing_support::MemoryClient>(loop_, root_.handler);
  }

  // Sends one HTTP/1.1 request on a new connection and reads its reply.
  // extra holds whole header lines, each ending in "\r\n". no_body reads
  // only the head (HEAD requests always; 304 replies have no framing to
  // read by).
  testing_support::Reply request(std::string_view method, std::string_view target,
                                 std::string_view extra = {}, bool no_body = false) {
    const std::unique_ptr<testing_support::MemoryClient> client = connect();
    std::string head;
    head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
    head.append(extra).append("\r\n");
    client->send(head);
    return client->read_reply(no_body || method == "HEAD");
  }

 private:
  app::RootHandler root_;
  testing_support::MemoryLoop loop_;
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

// How many times the reply carries the header.
inline std::size_t header_count(const testing_support::Reply& r, const std::string& name) {
  return r.headers.count(name);
}

}  // namespace fileserver_testing
