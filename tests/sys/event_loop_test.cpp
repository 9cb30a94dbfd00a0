// The loop's readiness and timers, seen through sockets: a reader wakes when
// bytes or the end arrive, a writer when the peer makes room, and closing or
// ending the loop drops what waits.
#include "sys/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sys/loop_context.h"
#include "sys/stream.h"

namespace sys {
namespace {

using namespace std::chrono_literals;

// A loop on a thread of its own, and a way to run code on it.
class LoopThread {
 public:
  LoopThread() {
    LoopContext::of(context_);
    thread_ = std::thread([this] { LoopContext::of(context_).run(); });
  }
  ~LoopThread() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    LoopContext::of(context_).stop();
    thread_.join();
  }

  LoopContext& loop() { return LoopContext::of(context_); }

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
  int server = -1;  // owned by the stream made on it
  int peer = -1;
};

// What a receive on the loop came to.
struct Received {
  std::string bytes;
  std::error_code ec;
};

// Starts a receive on the loop; the future tells what it got.
std::future<Received> receive_on(LoopThread& loop, Stream& stream) {
  auto done = std::make_shared<std::promise<Received>>();
  auto result = done->get_future();
  loop.on_loop([&stream, done] {
    asio::co_spawn(
        stream.executor(),
        [](Stream& stream, std::shared_ptr<std::promise<Received>> done) -> asio::awaitable<void> {
          Received r;
          const std::size_t n = co_await stream.receive(kPooledBufferSize, r.ec);
          r.bytes.assign(stream.buffered().substr(0, n));
          stream.consume(stream.buffered().size());
          done->set_value(r);
        }(stream, done),
        asio::detached);
    return 0;
  });
  return result;
}

TEST(EventLoop, AReaderWakesWhenBytesArriveAndAgainAtTheEnd) {
  LoopThread loop;
  SocketPair pair;
  auto stream = loop.on_loop(
      [&] { return std::make_shared<Stream>(loop.loop(), pair.server, Stream::FirstBytes::awaited); });

  auto first = receive_on(loop, *stream);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "a receive ended with nothing sent";
  ASSERT_EQ(::write(pair.peer, "abcdefgh", 8), 8);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "bytes arrived, the reader slept on";
  EXPECT_EQ(first.get().bytes, "abcdefgh");

  // Read empty, the stream waits for the loop's word about the next bytes.
  auto second = receive_on(loop, *stream);
  ASSERT_EQ(::write(pair.peer, "ij", 2), 2);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get().bytes, "ij");

  // The peer's end wakes a reader too, which then finds the end.
  auto end = receive_on(loop, *stream);
  ::shutdown(pair.peer, SHUT_WR);
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  const Received r = end.get();
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(r.ec);
  loop.on_loop([&] {
    stream.reset();
    return 0;
  });
}

TEST(EventLoop, TheEndThatCameWithTheLastBytesIsStillRead) {
  LoopThread loop;
  SocketPair pair;
  auto stream = loop.on_loop(
      [&] { return std::make_shared<Stream>(loop.loop(), pair.server, Stream::FirstBytes::awaited); });
  // Bytes and the end arrive before the first wait: one report for both.
  ASSERT_EQ(::write(pair.peer, "abc", 3), 3);
  ::shutdown(pair.peer, SHUT_WR);
  auto bytes = receive_on(loop, *stream);
  ASSERT_EQ(bytes.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(bytes.get().bytes, "abc");
  // Fewer bytes than room, yet the end is still to be read: no new report
  // will say so.
  auto end = receive_on(loop, *stream);
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready) << "the end that came with the bytes was lost";
  EXPECT_TRUE(end.get().ec);
  loop.on_loop([&] {
    stream.reset();
    return 0;
  });
}

TEST(EventLoop, AWriterThatFilledTheSocketWakesWhenThePeerReads) {
  LoopThread loop;
  SocketPair pair;
  auto stream = loop.on_loop(
      [&] { return std::make_shared<Stream>(loop.loop(), pair.server, Stream::FirstBytes::awaited); });
  const std::string bytes(8 << 20, 'x');  // far more than the socket holds
  std::promise<void> sent;
  auto done = sent.get_future();
  loop.on_loop([&] {
    EXPECT_TRUE(stream->put_view(bytes));
    asio::co_spawn(
        stream->executor(),
        [](Stream& s, std::promise<void>& sent) -> asio::awaitable<void> {
          co_await s.flush();
          sent.set_value();
        }(*stream, sent),
        asio::detached);
    return 0;
  });
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "all sent into a full socket";
  std::string got;
  std::vector<char> sink(1 << 20);
  ::fcntl(pair.peer, F_SETFL, ::fcntl(pair.peer, F_GETFL) & ~O_NONBLOCK);
  while (got.size() < bytes.size()) {
    const ssize_t n = ::read(pair.peer, sink.data(), sink.size());
    if (n <= 0) break;
    got.append(sink.data(), static_cast<std::size_t>(n));
  }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "got " << got.size();
  EXPECT_TRUE(got == bytes);
  EXPECT_FALSE(loop.on_loop([&] { return static_cast<bool>(stream->write_error()); }));
  loop.on_loop([&] {
    stream.reset();
    return 0;
  });
}

TEST(EventLoop, ClosingOrEndingDropsWaitsWithoutRunningThem) {
  SocketPair first, second;
  auto owner = std::make_shared<int>(0);  // held by every waiting handler
  {
    LoopThread loop;
    auto closed = loop.on_loop(
        [&] { return std::make_shared<Stream>(loop.loop(), first.server, Stream::FirstBytes::awaited); });
    auto kept = loop.on_loop(
        [&] { return std::make_shared<Stream>(loop.loop(), second.server, Stream::FirstBytes::awaited); });
    loop.on_loop([&] {
      closed->when_readable([owner](std::error_code) { ADD_FAILURE() << "a closed socket's wait ran"; });
      kept->when_readable([owner](std::error_code) { ADD_FAILURE() << "an ended loop's wait ran"; });
      loop.loop().async_sleep(1h, [owner](std::error_code) { ADD_FAILURE() << "an ended loop's timer ran"; });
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
  std::promise<void> done;
  loop.on_loop([&] {
    LoopContext& l = loop.loop();
    l.async_sleep(30ms, [&](std::error_code) {
      order.push_back(30);
      done.set_value();
    });
    l.async_sleep(10ms, [&](std::error_code) { order.push_back(10); });
    l.async_sleep(20ms, [&](std::error_code) { order.push_back(20); });
    return 0;
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST(EventLoop, RefusesAnAsioIoObjectThatNothingWouldWake) {
  asio::io_context context{1};
  // Long enough never to end on its own: a timer that ended before the
  // loop looked would leave nothing behind to refuse.
  asio::steady_timer timer(context, 1h);
  timer.async_wait([](std::error_code) {});
  EXPECT_THROW(LoopContext::of(context).run(), std::logic_error);
}

}  // namespace
}  // namespace sys
