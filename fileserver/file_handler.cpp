#include "fileserver/file_handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "fileserver/content_delivery.h"
#include "fileserver/error_mapping.h"
#include "fileserver/link_escape.h"
#include "fileserver/listing.h"
#include "http/escape.h"
#include "http/path.h"
#include "http/replies.h"
#include "sys/descriptor.h"
#include "sys/errno_text.h"

namespace fileserver {

struct RootDirectory {
  int fd = AT_FDCWD;      // what request paths are opened relative to
  sys::Descriptor owned;  // the opened root, unless it is the working directory
};

namespace {

// Opens a file-system path below the root for reading, following links.
// O_NONBLOCK keeps a named pipe without writer from holding the thread.
// Returns 0 or the error number.
int open_entry(int root_fd, const std::string& path, sys::Descriptor& out) {
  // The system call would read the name only up to a NUL byte and open a
  // different entry; such a name cannot exist.
  if (path.find('\0') != std::string::npos) return EINVAL;
  int fd;
  do {
    fd = ::openat(root_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out = sys::Descriptor(fd);
  return 0;
}

// The file-system path of a served name: without its leading "/", "." for the root.
std::string file_system_path(std::string_view served_name) {
  if (served_name == "/") return ".";
  return std::string(served_name.substr(1));
}

// The last element of a file-system path.
std::string_view last_element(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

http::Instant modification_time(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
}

void write_local_redirect(http::ResponseWriter& w, const http::Request& req, std::string_view target) {
  w.header().set("Location", redirect_location(target, req.raw_query));
  w.write_status(301);
}

asio::awaitable<void> reply_error(http::ResponseWriter& w, int err) {
  const ErrorAnswer answer = answer_for_errno(err);
  co_await http::error_reply(w, answer.message, answer.status);
}

asio::awaitable<void> serve_request(std::shared_ptr<const RootDirectory> root, http::ResponseWriter& w,
                                    http::Request& req, http::RequestPath routed);

}  // namespace

std::string_view path_base(std::string_view request_path) {
  while (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  const std::size_t slash = request_path.rfind('/');
  if (slash != std::string_view::npos) request_path.remove_prefix(slash + 1);
  return request_path.empty() ? std::string_view("/") : request_path;
}

std::string redirect_location(std::string_view target, std::string_view raw_query) {
  std::string location;
  location.reserve(target.size() + 1 + raw_query.size());
  location.append(target);
  if (!raw_query.empty()) location.append("?").append(raw_query);
  return location;
}

FileService::FileService(std::string_view root) {
  auto r = std::make_shared<RootDirectory>();
  const std::string path(root);
  // A root that cannot be opened now can serve nothing: that is said at once.
  sys::Descriptor dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw std::runtime_error("open " + path + ": " + sys::describe_errno(errno));
  if (root != ".") {
    r->fd = dir.get();
    r->owned = std::move(dir);
  }
  root_ = std::move(r);
}

asio::awaitable<void> FileService::operator()(http::ResponseWriter& w, http::Request& req,
                                              const http::RequestPath& path) const {
  // Not a coroutine itself: the shared root and the path's views travel in
  // the request's frame, so the reply never depends on this object staying alive.
  return serve_request(root_, w, req, path);
}

namespace {

asio::awaitable<void> serve_request(std::shared_ptr<const RootDirectory> root, http::ResponseWriter& w,
                                    http::Request& req, http::RequestPath routed) {
  const std::string_view path = routed.sent;

  // Index pages are only ever served under their directory's URL; decided
  // from the text alone, before the file system is asked anything.
  if (path.ends_with("/index.html")) {
    write_local_redirect(w, req, "./");
    co_return;
  }

  std::string fs_path = file_system_path(routed.served);
  sys::Descriptor entry;
  if (int err = open_entry(root->fd, fs_path, entry); err != 0) {
    co_await reply_error(w, refine_open_error(root->fd, fs_path, err));
    co_return;
  }
  struct stat st;
  if (::fstat(entry.get(), &st) != 0) {
    co_await reply_error(w, errno);
    co_return;
  }

  // One URL per entry: directories end in "/", everything else does not.
  // The redirect target is escaped so that any name survives the trip back.
  bool is_directory = S_ISDIR(st.st_mode);
  const bool ends_in_slash = path.back() == '/';
  if (is_directory && !ends_in_slash) {
    std::string display(path_base(path));
    display.push_back('/');
    write_local_redirect(w, req, link_target(display));
    co_return;
  }
  if (!is_directory && ends_in_slash) {
    std::string target = "../";
    http::append_escaped_path(target, path_base(path));
    write_local_redirect(w, req, target);
    co_return;
  }

  if (is_directory) {
    // Any failure to use the index page leaves the directory in hand.
    std::string index_path = fs_path == "." ? std::string("index.html") : fs_path + "/index.html";
    sys::Descriptor index;
    struct stat index_st;
    if (open_entry(root->fd, index_path, index) == 0 && ::fstat(index.get(), &index_st) == 0) {
      entry = std::move(index);
      st = index_st;
      fs_path = std::move(index_path);
      is_directory = S_ISDIR(st.st_mode);
    }
  }

  const http::Instant mtime = modification_time(st);
  if (is_directory) {
    if (test_if_modified_since(req, mtime) == TestResult::no) {
      write_not_modified(w);
      co_return;
    }
    set_last_modified(w.header(), mtime);
    co_await list_directory(w, req, entry.get(), fs_path);
    co_return;
  }
  co_await deliver_content(w, req, last_element(fs_path), mtime, static_cast<std::int64_t>(st.st_size),
                           entry.get(), S_ISREG(st.st_mode));
}

}  // namespace

}  // namespace fileserver
