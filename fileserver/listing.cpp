#include "fileserver/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "fileserver/link_escape.h"
#include "http/escape.h"
#include "http/replies.h"
#include "sys/blocking_pool.h"
#include "sys/descriptor.h"
#include "sys/errno_text.h"
#include "sys/log_sink.h"

namespace fileserver {

namespace {

constexpr std::size_t kDirentBufferSize = 32 * 1024;

std::string failure_text(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(sys::describe_errno(err));
  return text;
}

}  // namespace

DirectoryRead read_directory(int dirfd, std::string_view path) {
  DirectoryRead result;
  alignas(8) char buf[kDirentBufferSize];
  for (;;) {
    const ssize_t n = ::getdents64(dirfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.entries.clear();
      result.error = failure_text("readdirent", path, errno);
      return result;
    }
    if (n == 0) return result;
    for (ssize_t at = 0; at < n;) {
      dirent64 d;
      // The records are packed with 8-byte alignment, but copying the fixed
      // part keeps the access well defined whatever the buffer's alignment.
      std::memcpy(&d, buf + at, offsetof(dirent64, d_name));
      const char* name_ptr = buf + at + offsetof(dirent64, d_name);
      at += d.d_reclen;
      const std::string_view name(name_ptr, ::strnlen(name_ptr, d.d_reclen - offsetof(dirent64, d_name)));
      if (name == "." || name == "..") continue;
      bool is_directory = d.d_type == DT_DIR;
      if (d.d_type == DT_UNKNOWN) {
        // Some file systems report no type: ask the entry itself, without
        // following a link, as the type would have told.
        struct stat st;
        if (::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed since the read: not listed
          const int err = errno;
          std::string entry_path(path);
          entry_path.push_back('/');
          entry_path.append(name);
          result.entries.clear();
          result.error = failure_text("lstat", entry_path, err);
          return result;
        }
        is_directory = S_ISDIR(st.st_mode);
      }
      result.entries.push_back(DirectoryEntry{std::string(name), is_directory});
    }
  }
}

namespace {

// The first 16 bytes of a name as two big-endian numbers, zero-padded:
// comparing keys orders names as comparing their bytes does (a name holds
// no NUL, so a shorter name sorts first), and only names that share their
// first 16 bytes need a full comparison.
struct SortKey {
  std::uint64_t high = 0, low = 0;
  DirectoryEntry* entry = nullptr;
};

std::uint64_t big_endian_word(std::string_view bytes, std::size_t from) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = from + i;
    word = (word << 8) | (at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u);
  }
  return word;
}

}  // namespace

void sort_entries(std::vector<DirectoryEntry>& entries) {
  std::vector<SortKey> keys(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = entries[i].name;
    keys[i] = SortKey{big_endian_word(name, 0), big_endian_word(name, 8), &entries[i]};
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.entry->name < b.entry->name;
  });
  std::vector<DirectoryEntry> sorted;
  sorted.reserve(entries.size());
  for (const SortKey& k : keys) sorted.push_back(std::move(*k.entry));
  entries = std::move(sorted);
}

void append_listing_line(std::string& out, const DirectoryEntry& entry) {
  std::string_view display = entry.name;
  std::string with_slash;
  if (entry.is_directory) {
    with_slash.reserve(entry.name.size() + 1);
    with_slash.append(entry.name).push_back('/');
    display = with_slash;
  }
  out.append("<a href=\"");
  append_link_target(out, display);
  out.append("\">");
  http::append_escaped_html(out, display);
  out.append("</a>\n");
}

namespace {

// A listing as the blocking thread makes it: the page's lines, or why the
// entries could not be read.
struct RenderedListing {
  std::string lines;
  std::string error;
};

RenderedListing render_listing(int dirfd, std::string_view path, std::mutex& position) {
  RenderedListing out;
  DirectoryRead read = read_whole_directory(dirfd, path, position);
  if (!read.error.empty()) {
    out.error = std::move(read.error);
    return out;
  }
  sort_entries(read.entries);
  for (const DirectoryEntry& entry : read.entries) append_listing_line(out.lines, entry);
  return out;
}

}  // namespace

DirectoryRead read_whole_directory(int dirfd, std::string_view path, std::mutex& position) {
  // A descriptor of its own: reading moves the position of the one given,
  // which other requests may be reading too.
  const sys::Descriptor own(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (own) return read_directory(own.get(), path);
  // Searching is what opening "." needs: without it, the one descriptor is
  // read from its start by one reader at a time.
  const std::lock_guard lock(position);
  if (::lseek(dirfd, 0, SEEK_SET) != 0) {
    DirectoryRead failed;
    failed.error = failure_text("readdirent", path, errno);
    return failed;
  }
  return read_directory(dirfd, path);
}

asio::awaitable<void> list_directory(http::ResponseWriter& w, http::Request& /*req*/, FileLook& directory) {
  // Read and made on a blocking thread of the directory's file system: a
  // large directory or a slow file system holds up only this request.
  const int dirfd = directory.entry.get();
  const std::string_view path = directory.path;
  std::mutex& position = directory.entry_position;
  const RenderedListing page = co_await sys::run_blocking(
      directory.storage.queue, [&] { return render_listing(dirfd, path, position); });
  if (!page.error.empty()) {
    sys::log_line("http: error reading directory: " + page.error);
    co_await http::error_reply(w, "Error reading directory", 500);
    co_return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  if ((co_await w.write("<pre>\n")).ec) co_return;
  // Line by line, as the reply buffer takes them; once the peer is gone
  // there is no point in sending the rest.
  std::string_view rest = page.lines;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n') + 1);
    rest.remove_prefix(line.size());
    if (w.write_buffered(line)) continue;
    if ((co_await w.write(line)).ec) co_return;
  }
  co_await w.write("</pre>\n");
}

}  // namespace fileserver
