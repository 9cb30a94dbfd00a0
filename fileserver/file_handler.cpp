#include "fileserver/file_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "fileserver/content_delivery.h"
#include "fileserver/error_mapping.h"
#include "fileserver/file_look.h"
#include "fileserver/link_escape.h"
#include "fileserver/listing.h"
#include "http/escape.h"
#include "http/path.h"
#include "http/replies.h"

namespace fileserver {

namespace {

// The file-system path of a served name: without its leading "/", "." for the root.
std::string_view file_system_path(std::string_view served_name) {
  if (served_name == "/") return ".";
  return served_name.substr(1);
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

asio::awaitable<void> serve_request(std::shared_ptr<const ServedRoot> root, http::ResponseWriter& w,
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

// A root that cannot be opened now can serve nothing: that is said at once.
FileService::FileService(std::string_view root) : root_(std::make_shared<const ServedRoot>(root)) {}

asio::awaitable<void> FileService::operator()(http::ResponseWriter& w, http::Request& req,
                                              const http::RequestPath& path) const {
  // Not a coroutine itself: the shared root and the path's views travel in
  // the request's frame, so the reply never depends on this object staying alive.
  return serve_request(root_, w, req, path);
}

namespace {

asio::awaitable<void> serve_request(std::shared_ptr<const ServedRoot> root, http::ResponseWriter& w,
                                    http::Request& req, http::RequestPath routed) {
  const std::string_view path = routed.sent;

  // Index pages are only ever served under their directory's URL; decided
  // from the text alone, before the file system is asked anything.
  if (path.ends_with("/index.html")) {
    write_local_redirect(w, req, "./");
    co_return;
  }

  sys::LoopContext& loop = w.loop();
  const std::string_view fs_path = file_system_path(routed.served);
  LookPtr look = look_now(loop, *root, fs_path, req.arrival);
  if (!look) look = co_await look_waiting(loop, *root, fs_path);
  if (look->error != 0) {
    co_await reply_error(w, look->error);
    co_return;
  }

  // One URL per entry: directories end in "/", everything else does not.
  // The redirect target is escaped so that any name survives the trip back.
  const bool is_directory = S_ISDIR(look->status.st_mode);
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
    const std::string index_path =
        fs_path == "." ? std::string("index.html") : std::string(fs_path) + "/index.html";
    LookPtr index = look_now(loop, *root, index_path, req.arrival);
    if (!index) index = co_await look_waiting(loop, *root, index_path);
    if (index->error == 0) look = std::move(index);
  }

  if (S_ISDIR(look->status.st_mode)) {
    if (test_if_modified_since(req, modification_time(look->status)) == TestResult::no) {
      write_not_modified(w);
      co_return;
    }
    if (look->has_last_modified) w.header().set("Last-Modified", look->last_modified());
    co_await list_directory(w, req, *look);
    co_return;
  }
  co_await deliver_content(w, req, last_element(look->path), *look);
}

}  // namespace

}  // namespace fileserver
