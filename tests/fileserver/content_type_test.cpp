#include "fileserver/content_type.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "mimetypes/database_lines.h"
#include "support/file_tree.h"
#include "sys/blocking_pool.h"

namespace fileserver {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view css = "text/css; charset=utf-8";
constexpr std::string_view foo = "text/x-foo; charset=utf-8";
const std::string foo_line = "50:text/x-foo:*.foo\n";

struct Ask {
  std::string_view ext;
  std::string_view want;
};
// Built-in, from the database, in another case, and unknown.
constexpr Ask asks[] = {{".foo", foo}, {".css", css}, {".FOO", foo}, {".none", ""}};

// A future that is ready within the time.
template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds time) {
  return f.wait_for(time) == std::future_status::ready;
}

// Waits until no call is out on the blocking pool: a call may still be
// posting to a loop whose work has ended, which must not go before that.
bool pool_calls_done() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sys::blocking_calls_in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return sys::blocking_calls_in_flight() == 0;
}

// An event loop run by its own thread until it has no work left.
class LoopThread {
 public:
  asio::io_context& loop() { return loop_; }
  void start() {
    thread_ = std::thread([this] {
      loop_.run();
      ended_.set_value();
    });
  }
  // Waits for the loop to run out of work; stops it if it does not in time.
  bool finish(std::chrono::milliseconds time) {
    auto ended = ended_.get_future();
    const bool in_time = ready_within(ended, time);
    if (!in_time) loop_.stop();
    if (thread_.joinable()) thread_.join();
    return in_time;
  }

 private:
  asio::io_context loop_;
  std::promise<void> ended_;
  std::thread thread_;
};

struct HeldRun {
  std::vector<std::string> answers;  // "fault" for a lookup that threw LoadFault
  // On the thread that started the lookup; chars, not bits: each loop writes its own.
  std::vector<char> resumed_at_home;
  int answered_while_held = -1;
  bool loading_opened = false;
  bool loops_free_while_held = false;  // each loop ran a coroutine with a pool call meanwhile
  std::size_t load_runs = 0;
  bool loops_ended = false;
};

// Many lookups on two loops while the table's loading is held on a named
// pipe, more of them than one queue of blocking calls has threads; then the
// pipe gets globs_content and closes.
HeldRun run_held_lookups(const std::string& globs_content) {
  testing_support::FileTree dir;
  const std::string fifo = dir.path("globs2");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LoopThread loops[2];  // outlives the lookups, whose waiters hold its work
  mimetypes::TypeTable table({fifo}, {});
  TypeLookups lookups(table);

  const std::size_t per_loop = sys::blocking_share();
  HeldRun run;
  run.answers.resize(2 * per_loop);
  run.resumed_at_home.resize(2 * per_loop);
  std::atomic<int> answered{0};
  for (std::size_t i = 0; i < 2 * per_loop; ++i) {
    asio::co_spawn(
        loops[i % 2].loop(),
        [&, i]() -> asio::awaitable<void> {
          const auto home = std::this_thread::get_id();
          try {
            run.answers[i] = std::string(co_await lookups.lookup(asks[i % std::size(asks)].ext));
          } catch (const mimetypes::LoadFault&) {
            run.answers[i] = "fault";
          }
          run.resumed_at_home[i] = std::this_thread::get_id() == home;
          ++answered;
        },
        asio::detached);
  }
  for (auto& loop : loops) loop.start();

  // The loading holds the read end open once it runs; a write end opens only then.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int writer = -1;
  while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(1ms);
  }
  run.loading_opened = writer >= 0;

  // Meanwhile both loops serve other work, which needs a blocking thread too
  // (of a file system's queue).
  std::promise<void> other_done[2];
  for (int l = 0; l < 2; ++l) {
    asio::co_spawn(
        loops[l].loop(),
        [&, l]() -> asio::awaitable<void> {
          if (co_await sys::run_blocking(sys::device_queue(1), [] { return 7; }) == 7)
            other_done[l].set_value();
        },
        asio::detached);
  }
  run.loops_free_while_held = true;
  for (auto& done : other_done) {
    auto f = done.get_future();
    run.loops_free_while_held = run.loops_free_while_held && ready_within(f, 5000ms);
  }
  run.answered_while_held = answered;

  if (writer >= 0) {
    // Room for the whole content, so the write never waits on the loading.
    EXPECT_GE(::fcntl(writer, F_SETPIPE_SZ, 256 * 1024), static_cast<int>(globs_content.size()));
    EXPECT_EQ(::write(writer, globs_content.data(), globs_content.size()),
              static_cast<ssize_t>(globs_content.size()));
    ::close(writer);
  }
  run.loops_ended = true;
  for (auto& loop : loops) run.loops_ended = loop.finish(10000ms) && run.loops_ended;
  EXPECT_TRUE(pool_calls_done());
  run.load_runs = table.load_runs();
  return run;
}

struct HeldCase {
  const char* name;
  std::string globs;
  int faults;  // lookups that get the LoadFault
};

const HeldCase held_cases[] = {
    {"loading ends well", foo_line, 0},
    // The foo line is stored before the fault stops the loading.
    {"loading faults", foo_line + std::string(mimetypes::max_line_length + 1, 'x') + "\n", 1},
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldLoadingTest : public testing::TestWithParam<HeldCase> {};

TEST_P(HeldLoadingTest, WaitersSuspendOnlyThemselvesAndResumeWithTheAnswer) {
  const HeldCase& c = GetParam();
  const HeldRun run = run_held_lookups(c.globs);
  ASSERT_TRUE(run.loading_opened) << "the loading never opened the globs file";
  EXPECT_TRUE(run.loops_free_while_held);
  EXPECT_EQ(run.answered_while_held, 0);
  ASSERT_TRUE(run.loops_ended) << "lookups still waiting after the loading ended";
  EXPECT_EQ(run.load_runs, 1u);
  int faults = 0;
  for (std::size_t i = 0; i < run.answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(run.resumed_at_home[i]);
    if (run.answers[i] == "fault") {
      ++faults;
    } else {
      EXPECT_EQ(run.answers[i], asks[i % std::size(asks)].want) << asks[i % std::size(asks)].ext;
    }
  }
  EXPECT_EQ(faults, c.faults);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldLoadingTest, testing::ValuesIn(held_cases),
                         [](const testing::TestParamInfo<HeldCase>& info) {
                           return info.index == 0 ? std::string("EndsWell") : std::string("Faults");
                         });

// A table loaded before (and by another caller) answers at once, and a fault
// of that loading stays with the caller that ran it.
TEST(TypeLookups, AnswersFromATableAlreadyLoaded) {
  testing_support::FileTree dir;
  dir.write("globs2", foo_line + std::string(mimetypes::max_line_length + 1, 'x') + "\n");
  mimetypes::TypeTable table({dir.path("globs2")}, {});
  EXPECT_THROW(table.lookup(".foo"), mimetypes::LoadFault);
  TypeLookups lookups(table);
  asio::io_context loop;
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { answers.emplace_back(co_await lookups.lookup(".foo")); },
        asio::detached);
  }
  loop.run();
  EXPECT_TRUE(pool_calls_done());
  EXPECT_EQ(answers, std::vector<std::string>(2, std::string(foo)));
  EXPECT_EQ(table.load_runs(), 1u);
}

}  // namespace
}  // namespace fileserver
