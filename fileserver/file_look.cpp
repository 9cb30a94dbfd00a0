#include "fileserver/file_look.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>

#include "fileserver/error_mapping.h"
#include "mimetypes/sniff.h"
#include "sys/blocking_pool.h"
#include "sys/errno_text.h"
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
  asio::post(loop.io(),
             asio::bind_allocator(sys::frames::Allocator<void>(), [&turn] { drop_turn_looks(turn); }));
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
  const std::span<char> to = look.content.prepare(static_cast<std::size_t>(look.status.st_size));
  const sys::IoResult r = waiting ? sys::read_at(look.entry.get(), to, 0)
                                  : sys::read_without_waiting(look.storage, look.entry.get(), to, 0);
  // Not in memory, or not readable now: the reply reads the file itself.
  if (r.error) {
    look.content.reset();
    return;
  }
  look.content.keep(r.count);
}

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK;

// How a look opens its path.
enum class Walk {
  on_loop,      // only with every name cached, on the root's file system
  within_root,  // on a blocking thread, on the root's file system
  into_mount,   // on a blocking thread of the file system the path enters
};

// Makes the look at path; false when it is to be made on a blocking
// thread. A look made within the root whose path leaves the root's file
// system has the error EXDEV, and is to be made again into the mount.
bool make_look(FileLook& look, const ServedRoot& root, std::string_view path, std::uint64_t stamp,
               Walk walk) {
  look.clear();
  look.stamp = stamp;
  look.path.assign(path);
  // The system call would read the name only up to a NUL byte and open a
  // different entry; such a name cannot exist.
  if (path.find('\0') != std::string_view::npos) {
    look.error = EINVAL;
    return true;
  }
  std::error_code error;
  int fd = -1;
  const char* name = look.path.c_str();
  switch (walk) {
    case Walk::on_loop: fd = sys::open_cached(root.fd(), name, kOpenFlags, error); break;
    case Walk::within_root: fd = sys::open_within_mount(root.fd(), name, kOpenFlags, error); break;
    case Walk::into_mount: fd = sys::open_at(root.fd(), name, kOpenFlags, error); break;
  }
  if (fd < 0) {
    if (walk == Walk::on_loop) {
      if (sys::must_wait_for_storage(error)) return false;
      // Telling a missing entry from a failure walks the path again, which
      // may wait on whatever the path reaches.
      if (answer_for_errno(error.value()).status == 500) return false;
    }
    if (walk == Walk::within_root && sys::crosses_mount(error)) {
      look.error = EXDEV;
      return true;
    }
    look.error = refine_open_error(root.fd(), look.path, error.value());
    return true;
  }
  look.entry = sys::Descriptor(fd);
  look.storage = walk == Walk::into_mount ? root.storage().settle(fd) : root.storage().root();
  finish_look(look, walk != Walk::on_loop);
  return true;
}

// The looks a loop is done with, kept for its next ones, and the blocks of
// their shared pointers. Shared with every look taken from it, so that a
// look may go after its loop's other state.
class LookPool {
 public:
  LookPool() : state_(std::make_shared<State>()) {}
  // An empty look.
  LookPtr take() {
    FileLook* look = nullptr;
    if (state_->looks.empty()) {
      look = new FileLook;
    } else {
      look = state_->looks.back();
      state_->looks.pop_back();
    }
    return LookPtr(look, Return{state_}, Blocks<FileLook>{state_});
  }

 private:
  static constexpr std::size_t kKept = 32;
  struct State {
    State() {
      looks.reserve(kKept);
      blocks.reserve(kKept);
    }
    ~State() {
      for (FileLook* l : looks) delete l;
      for (void* b : blocks) ::operator delete(b);
    }
    std::vector<FileLook*> looks;
    std::vector<void*> blocks;  // of block_size bytes
    std::size_t block_size = 0;
  };
  // Takes a look back when the last request is done with it.
  struct Return {
    std::shared_ptr<State> state;
    void operator()(FileLook* look) const {
      if (state->looks.size() == kKept) {
        delete look;
        return;
      }
      look->clear();
      state->looks.push_back(look);
    }
  };
  // Allocates the shared pointer's block (one size: the control block of a
  // look with Return) from the kept ones.
  template <class T>
  struct Blocks {
    using value_type = T;
    std::shared_ptr<State> state;
    template <class U>
    Blocks(const Blocks<U>& other) : state(other.state) {}  // NOLINT: rebinding
    explicit Blocks(std::shared_ptr<State> s) : state(std::move(s)) {}
    T* allocate(std::size_t n) {
      const std::size_t bytes = n * sizeof(T);
      if (bytes == state->block_size && !state->blocks.empty()) {
        void* b = state->blocks.back();
        state->blocks.pop_back();
        return static_cast<T*>(b);
      }
      state->block_size = bytes;
      return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n) {
      if (n * sizeof(T) == state->block_size && state->blocks.size() < kKept) {
        state->blocks.push_back(p);
        return;
      }
      ::operator delete(p);
    }
    template <class U>
    bool operator==(const Blocks<U>& other) const {
      return state == other.state;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace

ServedRoot::ServedRoot(std::string_view root) {
  const std::string path(root);
  sys::Descriptor dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw std::runtime_error("open " + path + ": " + sys::describe_errno(errno));
  storage_ = std::make_unique<sys::StorageMap>(dir.get());
  if (root != ".") {
    fd_ = dir.get();
    owned_ = std::move(dir);
  }
}

FileLook::~FileLook() {
  // A close may wait too: on FUSE it flushes to the file system's process.
  if (storage.may_wait() && entry) sys::close_blocking(storage.queue, entry.release());
}

void FileLook::clear() {
  if (storage.may_wait() && entry) sys::close_blocking(storage.queue, entry.release());
  entry = sys::Descriptor();
  stamp = 0;
  path.clear();
  error = 0;
  storage = {};
  status = {};
  has_last_modified = false;
  content.reset();
  part.reset();
  part_start = part_length = 0;
  type = {};
  type_sniffed = false;
}

LookPtr look_now(sys::LoopContext& loop, const ServedRoot& root, std::string_view path,
                 std::uint64_t arrival) {
  for (const LookPtr& look : loop.local<TurnLooks>().looks) {
    if (look->path == path && may_use(*look, arrival)) return look;
  }
  // On a root that may wait, not one call is made on the loop.
  if (root.storage().root().may_wait()) return nullptr;
  LookPtr look = loop.local<LookPool>().take();
  if (!make_look(*look, root, path, begin_look(loop), Walk::on_loop)) return nullptr;
  share(look, loop);
  return look;
}

asio::awaitable<LookPtr> look_waiting(sys::LoopContext& loop, const ServedRoot& root, std::string_view path) {
  // Stamped as it begins, on the loop: a change made while the blocking
  // thread works must not reach requests that arrive meanwhile.
  const std::uint64_t stamp = begin_look(loop);
  // Taken here and made there: the pool is the loop's.
  LookPtr look = loop.local<LookPool>().take();
  FileLook& made = *look;
  // A path into a mount below the root waits in that file system's queue;
  // any other in the root's, where it may not leave the root's file system.
  std::optional<sys::FileStorage> mount = root.storage().mount_entered(path);
  if (!mount) {
    co_await sys::run_blocking(root.storage().root().queue,
                               [&] { make_look(made, root, path, stamp, Walk::within_root); });
    // A symbolic link into another file system, or a mount made since.
    if (made.error == EXDEV) mount = sys::FileStorage{sys::queues::unknown_mount, sys::StorageKind::may_wait};
  }
  if (mount) {
    co_await sys::run_blocking(mount->queue, [&] { make_look(made, root, path, stamp, Walk::into_mount); });
  }
  share(look, loop);
  co_return look;
}

const std::string* shared_part(FileLook& look, std::int64_t start, std::int64_t length) {
  if (look.part) return look.part_start == start && look.part_length == length ? &*look.part : nullptr;
  if (!S_ISREG(look.status.st_mode) || length > kSharedContentBytes || look.storage.may_wait())
    return nullptr;
  const std::span<char> to = look.part.prepare(static_cast<std::size_t>(length));
  const sys::IoResult r = sys::read_without_waiting(look.storage, look.entry.get(), to, start);
  if (r.error) {
    look.part.reset();
    return nullptr;
  }
  look.part.keep(r.count);
  look.part_start = start;
  look.part_length = length;
  return &*look.part;
}

asio::awaitable<std::string_view> sniffed_type(FileLook& look) {
  if (!look.type_sniffed) {
    std::string_view sniffed;
    if (look.content) {
      sniffed = mimetypes::sniff(std::string_view(*look.content).substr(0, mimetypes::sniff_window));
    } else {
      // Reading stops at the end of the file or at the first failure, with
      // what it has.
      char first[mimetypes::sniff_window];
      const int fd = look.entry.get();
      sys::IoResult r = sys::read_without_waiting(look.storage, fd, first, 0);
      if (sys::must_wait_for_storage(r.error))
        r = co_await sys::run_blocking(look.storage.queue, [&] { return sys::read_at(fd, first, 0); });
      sniffed = mimetypes::sniff({first, r.count});
    }
    // Another request of the look may have sniffed it meanwhile.
    if (!look.type_sniffed) {
      look.type = sniffed;
      look.type_sniffed = true;
    }
  }
  co_return look.type;
}

}  // namespace fileserver
