#include "fileserver/content_delivery.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "fileserver/content_type.h"
#include "fileserver/multipart.h"
#include "fileserver/range.h"
#include "http/replies.h"
#include "mimetypes/sniff.h"
#include "mimetypes/type_table.h"
#include "sys/errno_text.h"
#include "sys/io.h"

namespace fileserver {

namespace {

// The sniffer's verdict on up to its window of leading bytes. Reading stops
// at the end of the file or at the first failure, with what it has.
std::string_view sniff_file(int fd) {
  char first[mimetypes::sniff_window];
  return mimetypes::sniff({first, sys::read_at(fd, first, 0).count});
}

// Whether the file can be positioned at offset. Bodies are read with offsets,
// so this only tells a file from a pipe-like entry that cannot be positioned.
bool can_position(int fd, std::int64_t offset, int& err) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
  err = errno;
  return false;
}

}  // namespace

std::optional<std::int64_t> comparable_mtime(http::Instant mtime) {
  if (mtime.seconds == 0 && mtime.nanos == 0) return std::nullopt;
  return mtime.seconds;
}

void set_last_modified(http::HeaderMap& header, http::Instant mtime) {
  if (!comparable_mtime(mtime)) return;
  char text[http::kHttpDateLength];
  http::format_http_date(mtime.seconds, text);
  header.set("Last-Modified", std::string_view(text, sizeof text));
}

TestResult test_if_modified_since(const http::Request& req, http::Instant mtime) {
  return check_if_modified_since(req.method, req.header.get("If-Modified-Since"), comparable_mtime(mtime));
}

void write_not_modified(http::ResponseWriter& w) {
  http::HeaderMap& h = w.header();
  h.erase("Content-Type");
  h.erase("Content-Length");
  w.write_status(304);
}

std::string_view name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

asio::awaitable<void> deliver_content(http::ResponseWriter& w, http::Request& req, std::string_view name,
                                      http::Instant mtime, std::int64_t size, int fd, bool regular_file) {
  http::HeaderMap& h = w.header();
  set_last_modified(h, mtime);

  const PreconditionResult pre = evaluate_preconditions(req.method, req.header, comparable_mtime(mtime));
  switch (pre.outcome) {
    case PreconditionOutcome::not_modified: write_not_modified(w); co_return;
    case PreconditionOutcome::precondition_failed: w.write_status(412); co_return;
    case PreconditionOutcome::proceed: break;
  }

  // A small file whose type comes from its content is read once, for the
  // sniffer and for the body.
  std::unique_ptr<char[]> whole;
  std::size_t whole_length = 0;
  const std::string_view ext = name_extension(name);
  const auto known = mimetypes::loaded_type_by_extension(ext);
  std::string_view type = known ? *known : co_await await_type_by_extension(ext);
  if (type.empty()) {
    if (regular_file && size <= http::kInlineFileBytes && req.method != "HEAD") {
      whole = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
      whole_length = sys::read_at(fd, {whole.get(), static_cast<std::size_t>(size)}, 0).count;
      type = mimetypes::sniff({whole.get(), std::min(whole_length, mimetypes::sniff_window)});
    } else {
      type = sniff_file(fd);
    }
    int err = 0;
    if (!regular_file && !can_position(fd, 0, err)) {
      co_await http::error_reply(w, "seeker can't seek", 500);
      co_return;
    }
  }
  h.set("Content-Type", type);

  RangeSet set = parse_ranges(pre.range_text, size);
  if (!set.ok()) {
    if (set.error == RangeError::no_overlap) h.set("Content-Range", unsatisfied_range_text(size));
    co_await http::error_reply(w, set.message(), 416);
    co_return;
  }
  std::vector<ByteRange>& ranges = set.ranges;
  // Ranges adding up to more than the file are answered with the whole file.
  if (ranges_exceed(ranges, size)) ranges.clear();

  int status = 200;
  ByteRange single{0, size};
  MultipartPlan plan;
  std::int64_t length = size;
  if (ranges.size() == 1) {
    single = ranges.front();
    int err = 0;
    if (!regular_file && !can_position(fd, single.start, err)) {
      co_await http::error_reply(w, sys::describe_errno(err), 416);
      co_return;
    }
    status = 206;
    h.set("Content-Range", content_range_text(single, size));
    length = single.length;
  } else if (ranges.size() > 1) {
    status = 206;
    plan = plan_multipart(fd, ranges, size, type, make_boundary());
    h.set("Content-Type", plan.content_type);
    length = plan.content_length;
  }
  h.set("Accept-Ranges", "bytes");
  h.set("Content-Length", std::to_string(length));
  w.write_status(status);

  if (req.method == "HEAD") co_return;
  if (!plan.ranges.empty()) {
    co_await w.write_body(plan);
  } else if (whole) {
    // Bytes the file no longer has shorten the body, as a short read would.
    const auto start = static_cast<std::size_t>(
        std::min<std::int64_t>(single.start, static_cast<std::int64_t>(whole_length)));
    const auto end = static_cast<std::size_t>(
        std::min<std::int64_t>(single.start + single.length, static_cast<std::int64_t>(whole_length)));
    co_await w.write_body(http::OnePiece({std::string_view(whole.get() + start, end - start)}));
  } else {
    co_await w.write_body(http::OnePiece(http::BodyPiece::region(fd, single.start, single.length)));
  }
}

}  // namespace fileserver
