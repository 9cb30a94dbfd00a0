// Looks at the file system, shared within a loop turn.
//
// A look is what opening one path below the root found: the open entry, its
// status, the text of its modification time, a small file's content, or the
// error that stood in the way. Requests that a loop turn handles for the same
// path share one look, under one rule: a request may use a look only if the
// request had been received whole before the look began (the loop's arrival
// clock, sys::LoopContext::arrival_stamp).
// Such a request was in flight during the whole look, so answering it from
// the look is the same as answering it from a look of its own; a request
// that arrived later looks again. Looks are dropped at the end of the turn.
//
// A look never waits on storage on the loop. It is made there only when the
// served directory is on local storage and the path stays on its file system
// with every name in the kernel's caches; otherwise it is made on a blocking
// thread of the queue of the file system it is on (sys/storage_map.h), and
// every later call on its entry goes there too when that file system may
// wait on a server.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/date.h"
#include "sys/descriptor.h"
#include "sys/loop_context.h"
#include "sys/storage_kind.h"
#include "sys/storage_map.h"

namespace fileserver {

// Files up to this size are read whole by the look and shared with the
// content: they leave with the head in one send.
inline constexpr std::int64_t kSharedContentBytes = 16 * 1024;

// The directory request paths are looked up in, and the file systems below it.
class ServedRoot {
 public:
  // "." is the working directory as it is at each request; any other path
  // is opened once here and kept. Either is opened now to see that it can
  // be: throws std::runtime_error ("open <root>: <error>") if not. Its file
  // system is classified now (this may wait on it).
  explicit ServedRoot(std::string_view path);

  // What request paths are opened relative to.
  int fd() const { return fd_; }
  sys::StorageMap& storage() const { return *storage_; }

 private:
  int fd_ = AT_FDCWD;
  sys::Descriptor owned_;  // the opened root, unless it is the working directory
  std::unique_ptr<sys::StorageMap> storage_;
};

// The whole content of a small file, in a string whose room outlives the
// content: a look is used again, and so is its room.
class SharedContent {
 public:
  explicit operator bool() const { return present_; }
  const std::string& operator*() const { return text_; }
  const std::string* operator->() const { return &text_; }
  // Room for n bytes, to be read into and then kept (keep) or given up (reset).
  std::span<char> prepare(std::size_t n) {
    present_ = false;
    text_.resize(n);
    return {text_.data(), n};
  }
  void keep(std::size_t n) {
    text_.resize(n);
    present_ = true;
  }
  void reset() {
    text_.clear();
    present_ = false;
  }

 private:
  std::string text_;
  bool present_ = false;
};

struct FileLook {
  FileLook() = default;
  // Closes the entry, on a blocking thread when its storage may wait.
  ~FileLook();
  FileLook(const FileLook&) = delete;
  FileLook& operator=(const FileLook&) = delete;
  // Back to a look at nothing, keeping the room of its strings; the entry is
  // closed as the destructor would.
  void clear();

  std::uint64_t stamp = 0;   // the arrival clock when the look began
  std::string path;          // the file-system path below the root
  int error = 0;             // why the entry cannot be served (an error number), or 0
  sys::Descriptor entry;     // the open entry (O_NONBLOCK, so a named pipe never waits)
  sys::FileStorage storage;  // where the entry lives: its queue, and whether calls on it may wait
  struct stat status {};
  // Last-Modified as sent; empty when the time is unset (the epoch).
  char last_modified_text[http::kHttpDateLength] = {};
  bool has_last_modified = false;
  // The whole content of a small regular file, when it was in memory or the
  // look was made on a blocking thread.
  SharedContent content;
  // The first small range a request of the look asked for, read once and
  // shared with the requests of the look that ask for the same; never
  // replaced while the look lives, as replies may still lend its bytes.
  SharedContent part;
  std::int64_t part_start = 0;
  std::int64_t part_length = 0;
  // The content type, once a request needed it: from the name's extension,
  // or the sniffer's verdict on the content (type_sniffed).
  std::string_view type;
  bool type_sniffed = false;
  // Held while a listing reads the entry itself, from its start: the
  // requests that share the look share its position.
  std::mutex entry_position;

  std::string_view last_modified() const {
    return has_last_modified ? std::string_view(last_modified_text, sizeof last_modified_text)
                             : std::string_view();
  }
};

using LookPtr = std::shared_ptr<FileLook>;

// A look at path (relative to the root) that a request with the given
// arrival stamp may use: one of this turn on the calling loop, or a new one
// made now. Null when a new one would have to wait on storage, or leaves the
// root's file system: look_waiting makes it then.
// Looks come from the loop's own: a look its requests are done with is used
// again, with the room of its strings and of its shared pointer.
LookPtr look_now(sys::LoopContext& loop, const ServedRoot& root, std::string_view path,
                 std::uint64_t arrival);

// The same look, made on a blocking thread of the file system the path is
// on; it is shared once it is done. root and path must outlive the call.
asio::awaitable<LookPtr> look_waiting(sys::LoopContext& loop, const ServedRoot& root, std::string_view path);

// The bytes [start, start + length) of a regular file that is not held whole,
// when they are in memory: read once per look (for the first range asked
// for) and shared. Null when they are not at hand without waiting, or the
// look holds another range; the reply then reads the file itself. Fewer
// bytes than asked for: the file ends sooner.
const std::string* shared_part(FileLook& look, std::int64_t start, std::int64_t length);

// The type the sniffer gives the entry, kept in the look as its type: from
// the shared content, else read (without waiting on the loop) from the entry.
asio::awaitable<std::string_view> sniffed_type(FileLook& look);

}  // namespace fileserver
