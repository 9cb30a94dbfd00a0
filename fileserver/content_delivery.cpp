#include "fileserver/content_delivery.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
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

// Whether the file can be positioned at offset. Bodies are read with offsets,
// so this only tells a file from a pipe-like entry that cannot be positioned.
bool can_position(int fd, std::int64_t offset, int& err) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
  err = errno;
  return false;
}

// A loop's list of the ranges of the request at hand.
struct RangeScratch {
  RangeSet set;
};

}  // namespace

std::optional<std::int64_t> comparable_mtime(http::Instant mtime) {
  if (mtime.seconds == 0 && mtime.nanos == 0) return std::nullopt;
  return mtime.seconds;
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
                                      FileLook& look) {
  const int fd = look.entry.get();
  const std::int64_t size = static_cast<std::int64_t>(look.status.st_size);
  const bool regular_file = S_ISREG(look.status.st_mode);
  const http::Instant mtime{static_cast<std::int64_t>(look.status.st_mtim.tv_sec),
                            static_cast<std::int32_t>(look.status.st_mtim.tv_nsec)};
  http::HeaderMap& h = w.header();
  if (look.has_last_modified) h.set("Last-Modified", look.last_modified());

  const PreconditionResult pre = evaluate_preconditions(req.method, req.header, comparable_mtime(mtime));
  switch (pre.outcome) {
    case PreconditionOutcome::not_modified: write_not_modified(w); co_return;
    case PreconditionOutcome::precondition_failed: w.write_status(412); co_return;
    case PreconditionOutcome::proceed: break;
  }

  // Decided once per look, for every request that shares it: from the
  // name's extension, else from the content (a small file's is at hand).
  if (look.type.empty()) {
    const std::string_view ext = name_extension(name);
    const auto known = mimetypes::loaded_type_by_extension(ext);
    std::string_view type = known ? *known : co_await await_type_by_extension(ext);
    if (type.empty()) type = co_await sniffed_type(look);
    else look.type = type;
  }
  const std::string_view type = look.type;
  if (look.type_sniffed) {
    int err = 0;
    if (!regular_file && !can_position(fd, 0, err)) {
      co_await http::error_reply(w, "seeker can't seek", 500);
      co_return;
    }
  }
  h.set("Content-Type", type);

  // Parsed into the loop's own list, which keeps its room: it is used up
  // before this coroutine next waits, so no other request's parse meets it.
  RangeSet& set = w.loop().local<RangeScratch>().set;
  parse_ranges(pre.range_text, size, set);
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
    char range_text[72];
    h.set("Content-Range", format_content_range(single, size, range_text));
    length = single.length;
  } else if (ranges.size() > 1) {
    status = 206;
    plan = plan_multipart(fd, ranges, size, type, make_boundary());
    plan.storage = look.storage;
    h.set("Content-Type", plan.content_type);
    length = plan.content_length;
  }
  h.set("Accept-Ranges", "bytes");
  w.set_content_length(length);
  w.write_status(status);

  if (req.method == "HEAD") co_return;
  if (!plan.ranges.empty()) {
    co_await w.write_body(plan);
    co_return;
  }
  // The bytes the look shares: the whole of a small file, or a small range.
  // Bytes the file no longer has shorten the body, as a short read would.
  std::optional<std::string_view> shared;
  if (look.content) {
    const std::string_view content = *look.content;
    const auto start = static_cast<std::size_t>(
        std::min<std::int64_t>(single.start, static_cast<std::int64_t>(content.size())));
    const auto end = static_cast<std::size_t>(
        std::min<std::int64_t>(single.start + single.length, static_cast<std::int64_t>(content.size())));
    shared = content.substr(start, end - start);
  } else if (status == 206) {
    if (const std::string* part = shared_part(look, single.start, single.length)) shared = *part;
  }
  if (shared) {
    // Awaited only when the bytes do not fit the reply buffer.
    if (!w.write_buffered(*shared)) co_await w.write_body(http::OnePiece({*shared}));
  } else {
    co_await w.write_body(
        http::OnePiece(http::BodyPiece::region(fd, single.start, single.length, look.storage)));
  }
}

}  // namespace fileserver
