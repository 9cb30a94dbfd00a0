#include "sys/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sys/transport.h"

namespace sys {
namespace {

using namespace std::chrono_literals;

// A loop on a thread of its own, and a way to run code on it.
class LoopThread {
 public:
  LoopThread() {
    EventLoop::of(context_);
    thread_ = std::thread([this] { EventLoop::of(context_).run(); });
  }
  ~LoopThread() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    EventLoop::of(context_).stop();
    thread_.join();
  }

  asio::io_context& context() { return context_; }

  // Runs fn on the loop's thread and returns what it returned.
  template <class F>
  auto on_loop(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    post_from_other_thread(context_.get_executor(), [&task] { task(); });
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready) << "the loop did not run the call";
    return result.get();
  }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  std::thread thread_;
};

// A connected pair of stream sockets, the server's side non-blocking.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    server = fds[0];
    peer = fds[1];
  }
  ~SocketPair() { ::close(peer); }
  int server = -1;  // owned by the transport made on it
  int peer = -1;
};

// Signals once, from the loop's thread.
struct Flag {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  bool wait() { return future.wait_for(5s) == std::future_status::ready; }
};

TEST(EventLoop, ReadsOnlyWhenInputMayWaitAndWakesTheReaderWhenItArrives) {
  LoopThread loop;
  SocketPair pair;
  auto transport = loop.on_loop([&] { return std::make_shared<Transport>(loop.context(), pair.server); });
  char buf[4];

  // Fresh, its first read waits for the loop's word.
  EXPECT_FALSE(loop.on_loop([&] { return transport->input_may_be_waiting(); }));

  Flag woken;
  loop.on_loop([&] {
    transport->async_wait_readable([&](std::error_code ec) {
      EXPECT_FALSE(ec);
      woken.promise.set_value();
    });
    return 0;
  });
  ASSERT_EQ(::write(pair.peer, "abcdefgh", 8), 8);
  ASSERT_TRUE(woken.wait()) << "bytes arrived, the reader slept on";

  // A read that fills the buffer may have left more behind; one that finds
  // nothing, or takes less than it could, has emptied the socket.
  EXPECT_EQ(loop.on_loop([&] {
    std::string got;
    for (int i = 0; i < 2; ++i) {
      IoResult r = transport->receive_some({buf, sizeof buf});
      got.append(buf, r.count);
      EXPECT_TRUE(transport->input_may_be_waiting());
    }
    EXPECT_TRUE(would_block(transport->receive_some({buf, sizeof buf}).error));
    EXPECT_FALSE(transport->input_may_be_waiting());
    return got;
  }),
            "abcdefgh");
  ASSERT_EQ(::write(pair.peer, "ij", 2), 2);
  EXPECT_EQ(loop.on_loop([&] {
    IoResult r = transport->receive_some({buf, sizeof buf});
    EXPECT_FALSE(transport->input_may_be_waiting());
    return std::string(buf, r.count);
  }),
            "ij");

  // The peer's end wakes a reader too; the read then finds the end.
  Flag ended;
  loop.on_loop([&] {
    transport->async_wait_readable([&](std::error_code) { ended.promise.set_value(); });
    return 0;
  });
  ::shutdown(pair.peer, SHUT_WR);
  ASSERT_TRUE(ended.wait());
  EXPECT_EQ(loop.on_loop([&] { return transport->receive_some({buf, sizeof buf}); }).count, 0u);
  loop.on_loop([&] {
    transport.reset();
    return 0;
  });
}

TEST(EventLoop, TheEndThatCameWithTheLastBytesIsStillRead) {
  LoopThread loop;
  SocketPair pair;
  auto transport = loop.on_loop([&] { return std::make_shared<Transport>(loop.context(), pair.server); });
  // Bytes and the end arrive before the first wait: one report for both.
  ASSERT_EQ(::write(pair.peer, "abc", 3), 3);
  ::shutdown(pair.peer, SHUT_WR);
  Flag woken;
  loop.on_loop([&] {
    transport->async_wait_readable([&](std::error_code) { woken.promise.set_value(); });
    return 0;
  });
  ASSERT_TRUE(woken.wait());
  EXPECT_TRUE(loop.on_loop([&] {
    char buf[8];
    const IoResult bytes = transport->receive_some({buf, sizeof buf});
    EXPECT_EQ(std::string(buf, bytes.count), "abc");
    // Fewer bytes than room, yet the end is still to be read.
    EXPECT_TRUE(transport->input_may_be_waiting());
    const IoResult end = transport->receive_some({buf, sizeof buf});
    return end.count == 0 && !end.error;
  }));
  loop.on_loop([&] {
    transport.reset();
    return 0;
  });
}

TEST(EventLoop, AWriterThatFilledTheSocketWakesWhenThePeerReads) {
  LoopThread loop;
  SocketPair pair;
  auto transport = loop.on_loop([&] { return std::make_shared<Transport>(loop.context(), pair.server); });
  const std::string chunk(65536, 'x');
  Flag woken;
  loop.on_loop([&] {
    IoResult r;
    for (int i = 0; i < 1000 && !r.error; ++i) r = transport->send_all(chunk, {}, More::no);
    EXPECT_TRUE(would_block(r.error)) << "the socket never filled";
    transport->async_wait_writable([&](std::error_code ec) {
      EXPECT_FALSE(ec);
      woken.promise.set_value();
    });
    return 0;
  });
  EXPECT_EQ(woken.future.wait_for(100ms), std::future_status::timeout) << "woken while still full";
  std::vector<char> sink(1 << 20);
  while (::read(pair.peer, sink.data(), sink.size()) > 0 &&
         woken.future.wait_for(0s) != std::future_status::ready) {
  }
  ASSERT_TRUE(woken.wait());
  loop.on_loop([&] {
    transport.reset();
    return 0;
  });
}

TEST(EventLoop, ClosingOrEndingDropsWaitsWithoutRunningThem) {
  SocketPair first, second;
  auto owner = std::make_shared<int>(0);  // held by every waiting handler
  {
    LoopThread loop;
    auto closed = loop.on_loop([&] { return std::make_shared<Transport>(loop.context(), first.server); });
    auto kept = loop.on_loop([&] { return std::make_shared<Transport>(loop.context(), second.server); });
    loop.on_loop([&] {
      char buf[8];
      closed->receive_some({buf, sizeof buf});
      kept->receive_some({buf, sizeof buf});
      closed->async_wait_readable(
          [owner](std::error_code) { ADD_FAILURE() << "a closed socket's wait ran"; });
      kept->async_wait_readable([owner](std::error_code) { ADD_FAILURE() << "an ended loop's wait ran"; });
      EventLoop::of(loop.context()).async_sleep(1h, [owner](std::error_code) {
        ADD_FAILURE() << "an ended loop's timer ran";
      });
      closed->close();
      return 0;
    });
    EXPECT_EQ(owner.use_count(), 3) << "the closed socket still holds its handler";
    loop.stop();
    // The loop's thread is gone; what is left goes with the context.
    kept.reset();
  }
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(EventLoop, TimersEndInTheOrderOfTheirDeadlines) {
  LoopThread loop;
  std::vector<int> order;
  Flag done;
  loop.on_loop([&] {
    EventLoop& events = EventLoop::of(loop.context());
    events.async_sleep(30ms, [&](std::error_code) {
      order.push_back(30);
      done.promise.set_value();
    });
    events.async_sleep(10ms, [&](std::error_code) { order.push_back(10); });
    events.async_sleep(20ms, [&](std::error_code) { order.push_back(20); });
    return 0;
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST(EventLoop, RefusesAnAsioIoObjectThatNothingWouldWake) {
  asio::io_context context{1};
  asio::steady_timer timer(context, 1ms);
  timer.async_wait([](std::error_code) {});
  EXPECT_THROW(EventLoop::of(context).run(), std::logic_error);
}

}  // namespace
}  // namespace sys
