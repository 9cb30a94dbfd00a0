// A request in steady state allocates nothing on the server's side: the
// loads of the benchmark (a 1 KiB page, a single range, a sniffed type) on a
// keep-alive connection, served over a socket by the server as it runs,
// with every global allocation of a thread other than the client's counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "app/root_handler.h"
#include "integration/file_requests.h"
#include "support/test_server.h"
#include "support/file_tree.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
thread_local bool client_thread = false;
}  // namespace

// The replaced allocation functions pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed) && !client_thread)
    allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using fileserver_testing::offset_bytes;
using testing_support::Client;

struct Load {
  const char* name;
  std::string request;
  int status;
};

TEST(Allocation, SteadyStateRequestsAllocateNothing) {
  client_thread = true;
  testing_support::FileTree tree;
  tree.write("small.html", offset_bytes(1024));
  tree.write("range.txt", offset_bytes(1 << 20));
  tree.write("sniffed", "<!DOCTYPE html>" + offset_bytes(4000));
  app::RootHandler root(tree.root());
  testing_support::TestServer server(root.handler);
  const Load loads[] = {
      {"1 KiB page", "GET /small.html HTTP/1.1\r\nHost: h\r\n\r\n", 200},
      {"single range", "GET /range.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=1000-1999\r\n\r\n", 206},
      {"sniffed type", "GET /sniffed HTTP/1.1\r\nHost: h\r\n\r\n", 200},
  };
  constexpr int kWarmUp = 200;
  constexpr int kCounted = 1000;
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    Client client(server.port());
    for (int i = 0; i < kWarmUp; ++i) {
      client.send(load.request);
      ASSERT_EQ(client.read_reply().status, load.status);
    }
    allocations = 0;
    counting = true;
    for (int i = 0; i < kCounted; ++i) {
      client.send(load.request);
      if (client.read_reply().status != load.status) break;
    }
    counting = false;
    const double per_request = static_cast<double>(allocations.load()) / kCounted;
    RecordProperty(load.name, std::to_string(per_request));
    std::printf("%s: %.2f allocations per request\n", load.name, per_request);
    EXPECT_EQ(allocations.load(), 0);
  }
}

}  // namespace
