// Many connections at once over several worker threads, against the whole
// request path (dispatch, router, file service, first content-type lookup).
// Also run under ThreadSanitizer. Real sockets and threads are the point:
// loops that accept from one listener and share the process-wide state
// (the type table, the blocking threads) while clients run in parallel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/root_handler.h"
#include "support/test_server.h"

using testing_support::Client;
using testing_support::TestServer;

namespace {

TEST(ConcurrencyTest, ManyConnectionsAtOnceAreAllAnsweredCorrectly) {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("concurrency-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "dir");
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 10) big[i] = static_cast<char>('a' + (i / 10) % 26);
  std::ofstream(root / "page.html") << "<p>hello</p>";
  std::ofstream(root / "big.bin") << big;
  std::ofstream(root / "dir" / "note.txt") << "note";

  app::RootHandler handler(root.string());
  TestServer server(handler.handler, 2);

  constexpr int kClients = 64;
  constexpr int kRounds = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server.port());
      for (int r = 0; r < kRounds; ++r) {
        switch ((c + r) % 4) {
          case 0: {
            client.send("GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n");
            testing_support::Reply rep = client.read_reply();
            if (rep.status == 200 && rep.body == "<p>hello</p>" &&
                rep.header("Content-Type") == "text/html; charset=utf-8")
              ++good;
            break;
          }
          case 1: {
            client.send("GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19,50000-50009\r\n\r\n");
            testing_support::Reply rep = client.read_reply();
            if (rep.status == 206 && rep.body.find(big.substr(10, 10)) != std::string::npos &&
                rep.body.find(big.substr(50000, 10)) != std::string::npos)
              ++good;
            break;
          }
          case 2: {
            client.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
            testing_support::Reply rep = client.read_reply();
            if (rep.status == 200 && rep.body == big) ++good;
            break;
          }
          default: {
            client.send("GET /dir/ HTTP/1.1\r\nHost: x\r\n\r\n");
            testing_support::Reply rep = client.read_reply();
            if (rep.status == 200 && rep.body == "<pre>\n<a href=\"note.txt\">note.txt</a>\n</pre>\n") ++good;
            break;
          }
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRounds);
  std::filesystem::remove_all(root);
}

}  // namespace
