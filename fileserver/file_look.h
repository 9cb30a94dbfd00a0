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
// A look never waits on storage on the loop: where the kernel's caches
// cannot answer, the look is made again on a blocking thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/date.h"
#include "sys/descriptor.h"
#include "sys/loop_context.h"

namespace fileserver {

// Files up to this size are read whole by the look and shared with the
// content: they leave with the head in one send.
inline constexpr std::int64_t kSharedContentBytes = 16 * 1024;

struct FileLook {
  std::uint64_t stamp = 0;  // the arrival clock when the look began
  std::string path;         // the file-system path below the root
  int error = 0;            // why the entry cannot be served (an error number), or 0
  sys::Descriptor entry;    // the open entry (O_NONBLOCK, so a named pipe never waits)
  struct stat status {};
  // Last-Modified as sent; empty when the time is unset (the epoch).
  char last_modified_text[http::kHttpDateLength] = {};
  bool has_last_modified = false;
  // The whole content of a small regular file, when it was in memory or the
  // look was made on a blocking thread.
  std::optional<std::string> content;
  // The sniffer's verdict, once a request needed it.
  std::string_view sniffed;

  std::string_view last_modified() const {
    return has_last_modified ? std::string_view(last_modified_text, sizeof last_modified_text)
                             : std::string_view();
  }
};

using LookPtr = std::shared_ptr<FileLook>;

// A look at path (relative to root_fd) that a request with the given
// arrival stamp may use: one of this turn on the calling loop, or a new one
// made now. Null when a new one would have to wait on storage: look_waiting
// makes it then.
LookPtr look_now(sys::LoopContext& loop, int root_fd, const std::string& path, std::uint64_t arrival);

// The same look, made on a blocking thread; it is shared once it is done.
asio::awaitable<LookPtr> look_waiting(sys::LoopContext& loop, int root_fd, std::string path);

// The type the sniffer gives the entry, shared in the look: from the shared
// content, else read (without waiting on the loop) from the entry.
asio::awaitable<std::string_view> sniffed_type(FileLook& look);

}  // namespace fileserver
