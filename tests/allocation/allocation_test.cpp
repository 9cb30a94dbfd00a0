// A request in steady state allocates nothing on the server's side: the
// loads of the benchmark (a 1 KiB page, a single range, a sniffed type) on a
// keep-alive connection, served over a socket by the server as it runs,
// with every global allocation of a thread other than the client's counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/root_handler.h"
#include "integration/file_requests.h"
#include "support/file_tree.h"
#include "support/test_server.h"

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

// What a browser sends besides: values longer than a string holds in place.
const std::string kBrowserFields =
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n";

struct Load {
  const char* name;
  std::string request;
  int status;
};

// Runs the rounds (each a call of round, true when every reply came as
// asked) with the server's allocations counted; each must be answered.
// Returns the allocations per request.
template <class Round>
double allocations_per_request(int rounds, int requests_per_round, Round round) {
  allocations = 0;
  counting = true;
  int answered = 0;
  while (answered < rounds && round()) ++answered;
  counting = false;
  EXPECT_EQ(answered, rounds) << "a counted round was not answered as asked";
  return static_cast<double>(allocations.load()) / (rounds * requests_per_round);
}

TEST(Allocation, SteadyStateRequestsAllocateNothing) {
  client_thread = true;
  testing_support::FileTree tree;
  tree.write("small.html", offset_bytes(1024));
  tree.write("range.txt", offset_bytes(1 << 20));
  tree.write("sniffed", "<!DOCTYPE html>" + offset_bytes(4000));
  tree.mkdir("docs");
  tree.mkdir("docs/reference");
  tree.write("docs/reference/getting-started.html", offset_bytes(2048));
  app::RootHandler root(tree.root());
  testing_support::TestServer server(root.handler);
  const Load loads[] = {
      {"1 KiB page", "GET /small.html HTTP/1.1\r\nHost: h\r\n" + kBrowserFields + "\r\n", 200},
      {"single range", "GET /range.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=1000-1999\r\n\r\n", 206},
      {"sniffed type", "GET /sniffed HTTP/1.1\r\nHost: h\r\n\r\n", 200},
      // A path longer than a string holds in place.
      {"page deep in the tree", "GET /docs/reference/getting-started.html HTTP/1.1\r\nHost: h\r\n\r\n", 200},
  };
  // Requests of many connections at once, as under load: a loop's turn
  // then serves several, and what each queues is outstanding together
  // (beyond what Asio keeps per thread on its own).
  constexpr int kConnections = 16;
  constexpr int kWarmUpRounds = 20;
  constexpr int kCountedRounds = 100;
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < kConnections; ++c) clients.push_back(std::make_unique<Client>(server.port()));
    // Every connection's request sent before any reply is read.
    const auto round = [&] {
      for (auto& client : clients) client->send(load.request);
      bool all = true;
      for (auto& client : clients) all = client->read_reply().status == load.status && all;
      return all;
    };
    for (int i = 0; i < kWarmUpRounds; ++i) ASSERT_TRUE(round());
    const double per_request = allocations_per_request(kCountedRounds, kConnections, round);
    RecordProperty(load.name, std::to_string(per_request));
    std::printf("%s: %.2f allocations per request\n", load.name, per_request);
    EXPECT_EQ(allocations.load(), 0);
  }
}

// Nor after other work: thousands of directory listings (read on blocking
// threads, whose handlers the loop then holds) leave nothing behind that
// the 1 KiB page's requests would pay for.
TEST(Allocation, SteadyStateAfterListingsAllocatesNothing) {
  client_thread = true;
  testing_support::FileTree tree;
  tree.write("small.html", offset_bytes(1024));
  tree.mkdir("dir");
  for (int i = 0; i < 10; ++i) tree.write("dir/entry" + std::to_string(i), "x");
  app::RootHandler root(tree.root());
  testing_support::TestServer server(root.handler);
  constexpr int kConnections = 16;
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kConnections; ++c) clients.push_back(std::make_unique<Client>(server.port()));
  const auto round = [&](const std::string& request) {
    for (auto& client : clients) client->send(request);
    bool all = true;
    for (auto& client : clients) all = client->read_reply().status == 200 && all;
    return all;
  };
  const std::string listing = "GET /dir/ HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string page = "GET /small.html HTTP/1.1\r\nHost: h\r\n\r\n";
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(round(listing));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(round(page));
  const double per_request = allocations_per_request(100, kConnections, [&] { return round(page); });
  std::printf("1 KiB page after listings: %.2f allocations per request\n", per_request);
  EXPECT_EQ(allocations.load(), 0);
}

// Nor with more connections than a loop keeps waiting tasks for: the rest
// park between requests, and each of their requests starts a new run with
// a request record and a reply's header map from the loop's spares.
TEST(Allocation, ManyConnectionsAllocateNothing) {
  client_thread = true;
  testing_support::FileTree tree;
  tree.write("small.html", offset_bytes(1024));
  app::RootHandler root(tree.root());
  testing_support::TestServer server(root.handler);
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kConnections; ++c) clients.push_back(std::make_unique<Client>(server.port()));
  const std::string request = "GET /small.html HTTP/1.1\r\nHost: h\r\n" + kBrowserFields + "\r\n";
  const auto round = [&] {
    for (auto& client : clients) client->send(request);
    bool all = true;
    for (auto& client : clients) all = client->read_reply().status == 200 && all;
    return all;
  };
  // The warm-up starts with every connection's request in before the loop
  // reads any: as many served at once as there can be, which no round
  // after can outgrow.
  for (int i = 0; i < 3; ++i) {
    server.on_loop([&](sys::LoopContext&) {
      for (auto& client : clients) client->send(request);
      return 0;
    });
    for (auto& client : clients) ASSERT_EQ(client->read_reply().status, 200);
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(round());
  const double per_request = allocations_per_request(20, kConnections, round);
  std::printf("1 KiB page on %d connections: %.2f allocations per request\n", kConnections, per_request);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace

namespace {

// Nor does a new connection in steady state: the 1 KiB page asked for once
// per connection, with a browser's fields, the connection then closed by the
// server. Its record, frames and request record are the loop's, used again.
TEST(Allocation, NewConnectionsAllocateNothing) {
  client_thread = true;
  testing_support::FileTree tree;
  tree.write("small.html", offset_bytes(1024));
  app::RootHandler root(tree.root());
  testing_support::TestServer server(root.handler);
  const std::string request =
      "GET /small.html HTTP/1.1\r\nHost: h\r\n" + kBrowserFields + "Connection: close\r\n\r\n";
  const auto one_connection = [&] {
    Client client(server.port());
    client.send(request);
    const int status = client.read_reply().status;
    // Closed by the server: its side of the connection is gone as well.
    return status == 200 && client.closed_by_server();
  };
  constexpr int kWarmUp = 200;
  constexpr int kCounted = 500;
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(one_connection());
  const double per_connection = allocations_per_request(kCounted, 1, one_connection);
  RecordProperty("new connection", std::to_string(per_connection));
  std::printf("new connection: %.2f allocations per connection\n", per_connection);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
