#include "fileserver/file_look.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "fileserver/error_mapping.h"
#include "mimetypes/sniff.h"
#include "sys/blocking_pool.h"
#include "sys/io.h"

namespace fileserver {

namespace {

// What one loop keeps of its turn. Capped, so that a turn over many
// distinct files holds no more than this; looks beyond it are not shared.
constexpr std::size_t kMaxLooks = 64;
constexpr std::size_t kMaxContentBytes = 512 * 1024;

// The looks a loop shares in its current turn.
struct TurnLooks {
  std::vector<LookPtr> looks;
  std::size_t content_bytes = 0;
  bool end_marked = false;  // a handler that drops the looks is queued
};

void drop_turn_looks(TurnLooks& turn) {
  turn.looks.clear();
  turn.content_bytes = 0;
  turn.end_marked = false;
}

// A look begins: the loop's arrival clock ticks, and the look is stamped.
std::uint64_t begin_look(sys::LoopContext& loop) { return loop.tick(); }

#ifdef SERVEDIR_PLANTED_FAULT_STALE_TURN
// A planted fault for the tests: looks serve every request, whatever its
// arrival, and live past their turn (50 milliseconds: many turns of a
// busy loop).
void mark_turn_end(sys::LoopContext& loop, TurnLooks& turn) {
  turn.end_marked = true;
  loop.async_sleep(std::chrono::milliseconds(50), [&turn](std::error_code) { drop_turn_looks(turn); });
}
bool may_use(const FileLook&, std::uint64_t) { return true; }
#else
// The turn ends when the handlers queued on the loop before its first look
// have run: the requests whose heads were read with it (each queued itself
// behind the others' heads).
void mark_turn_end(sys::LoopContext& loop, TurnLooks& turn) {
  turn.end_marked = true;
  asio::post(loop.io(), [&turn] { drop_turn_looks(turn); });
}
// The request was received whole before the look began.
bool may_use(const FileLook& look, std::uint64_t arrival) { return arrival < look.stamp; }
#endif

// Keeps the look for the rest of the turn, room permitting, when other
// requests wait that may use it.
void share(const LookPtr& look, sys::LoopContext& loop) {
  if (loop.requests_in_flight < 2) return;
  TurnLooks& turn = loop.local<TurnLooks>();
  const std::size_t bytes = look->content ? look->content->size() : 0;
  if (turn.looks.size() >= kMaxLooks || turn.content_bytes + bytes > kMaxContentBytes) return;
  // A newer look of the same path serves every request the older one could
  // (a look back from a blocking thread may be the older one).
  for (const LookPtr& l : turn.looks) {
    if (l->path == look->path && l->stamp > look->stamp) return;
  }
  std::erase_if(turn.looks, [&](const LookPtr& l) {
    if (l->path != look->path) return false;
    turn.content_bytes -= l->content ? l->content->size() : 0;
    return true;
  });
  turn.looks.push_back(look);
  turn.content_bytes += bytes;
  if (!turn.end_marked) mark_turn_end(loop, turn);
}

void set_time_text(FileLook& look) {
  const auto& m = look.status.st_mtim;
  // The epoch counts as no time at all.
  if (m.tv_sec == 0 && m.tv_nsec == 0) return;
  http::format_http_date(static_cast<std::int64_t>(m.tv_sec), look.last_modified_text);
  look.has_last_modified = true;
}

// The look's open entry found: its status, the text of its time and, for a
// small regular file, its content. waiting: calls may wait on storage.
void finish_look(FileLook& look, bool waiting) {
  if (::fstat(look.entry.get(), &look.status) != 0) {
    look.error = errno;
    look.entry = sys::Descriptor();
    return;
  }
  set_time_text(look);
  if (!S_ISREG(look.status.st_mode) || look.status.st_size > kSharedContentBytes) return;
  std::string content(static_cast<std::size_t>(look.status.st_size), '\0');
  const sys::IoResult r = waiting ? sys::read_at(look.entry.get(), content, 0)
                                  : sys::read_at_nowait(look.entry.get(), content, 0);
  // Not in memory, or not readable now: the reply reads the file itself.
  if (r.error) return;
  content.resize(r.count);
  look.content = std::move(content);
}

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK;

// A new look at path; null when it would wait on storage.
LookPtr make_look(int root_fd, const std::string& path, std::uint64_t stamp, bool waiting) {
  auto look = std::make_shared<FileLook>();
  look->stamp = stamp;
  look->path = path;
  // The system call would read the name only up to a NUL byte and open a
  // different entry; such a name cannot exist.
  if (path.find('\0') != std::string::npos) {
    look->error = EINVAL;
    return look;
  }
  std::error_code error;
  const int fd = waiting ? sys::open_at(root_fd, path.c_str(), kOpenFlags, error)
                         : sys::open_cached(root_fd, path.c_str(), kOpenFlags, error);
  if (fd < 0) {
    if (!waiting && sys::must_wait_for_storage(error)) return nullptr;
    look->error = refine_open_error(root_fd, path, error.value());
    return look;
  }
  look->entry = sys::Descriptor(fd);
  finish_look(*look, waiting);
  return look;
}

}  // namespace

LookPtr look_now(sys::LoopContext& loop, int root_fd, const std::string& path, std::uint64_t arrival) {
  for (const LookPtr& look : loop.local<TurnLooks>().looks) {
    if (look->path == path && may_use(*look, arrival)) return look;
  }
  LookPtr look = make_look(root_fd, path, begin_look(loop), false);
  if (look) share(look, loop);
  return look;
}

asio::awaitable<LookPtr> look_waiting(sys::LoopContext& loop, int root_fd, std::string path) {
  // Stamped as it begins, on the loop: a change made while the blocking
  // thread works must not reach requests that arrive meanwhile.
  const std::uint64_t stamp = begin_look(loop);
  LookPtr look = co_await sys::run_blocking([&] { return make_look(root_fd, path, stamp, true); });
  share(look, loop);
  co_return look;
}

asio::awaitable<std::string_view> sniffed_type(FileLook& look) {
  if (look.sniffed.empty()) {
    if (look.content) {
      look.sniffed = mimetypes::sniff(std::string_view(*look.content).substr(0, mimetypes::sniff_window));
    } else {
      // Reading stops at the end of the file or at the first failure, with
      // what it has.
      char first[mimetypes::sniff_window];
      sys::IoResult r = sys::read_at_nowait(look.entry.get(), first, 0);
      if (sys::must_wait_for_storage(r.error)) {
        const int fd = look.entry.get();
        r = co_await sys::run_blocking([&] { return sys::read_at(fd, first, 0); });
      }
      look.sniffed = mimetypes::sniff({first, r.count});
    }
  }
  co_return look.sniffed;
}

}  // namespace fileserver
