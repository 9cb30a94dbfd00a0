#include "http/response_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/body_reader.h"
#include "http/buffer_pool.h"
#include "http/connection.h"
#include "http/date.h"
#include "http/errors.h"
#include "http/request.h"
#include "http/status.h"
#include "http/token.h"
#include "sys/ascii.h"
#include "sys/io.h"
#include "sys/log_sink.h"

namespace http {

static_assert(kReplyBufferSize <= kPooledBufferSize, "the reply buffer comes from the pool");

namespace {

// The Date value, formatted once per second per thread.
std::string_view current_date() {
  thread_local std::int64_t cached_second = -1;
  thread_local char text[29];
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cached_second) {
    format_http_date(now.tv_sec, text);
    cached_second = now.tv_sec;
  }
  return {text, sizeof text};
}

// A non-negative decimal Content-Length value, or -1.
std::int64_t parse_length(std::string_view v) {
  if (v.empty()) return -1;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0 || v[0] == '-' || v[0] == '+') return -1;
  return n;
}

bool is_space_or_line(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends a field value with CR and LF turned into spaces, trimmed at both ends.
void append_value(std::string& out, std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && is_space_or_line(v[b])) ++b;
  while (e > b && is_space_or_line(v[e - 1])) --e;
  for (std::size_t i = b; i < e; ++i) out.push_back(v[i] == '\r' || v[i] == '\n' ? ' ' : v[i]);
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void append_decimal(std::string& out, std::int64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

// Field names the header block leaves out of the handler's fields.
enum Drop : unsigned {
  drop_content_type = 1,
  drop_content_length = 2,
  drop_transfer_encoding = 4,
  drop_connection = 8,
};

}  // namespace

ResponseWriter::ResponseWriter(Connection& conn, Request& req, BodyReader& body)
    : conn_(conn), req_(req), body_(body), is_head_(req.method == "HEAD"), buf_(acquire_buffer()) {}

ResponseWriter::~ResponseWriter() { release_buffer(buf_); }

HeaderMap& ResponseWriter::header() {
  if (!status_written_) return header_;
  // Changes after the status write are not sent: hand out a copy.
  if (!late_header_) late_header_ = header_;
  return *late_header_;
}

void ResponseWriter::write_status(int code, std::source_location where) {
  if (code < 100 || code > 999)
    throw std::invalid_argument("invalid status code " + std::to_string(code));
  if (status_written_) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::string line = "http: superfluous status write (status ";
    line += std::to_string(code);
    line += ") from ";
    line += where.function_name();
    line += " (";
    line += file;
    line += ':';
    line += std::to_string(where.line());
    line += ')';
    sys::log_line(line);
    return;
  }
  status_ = code;
  status_written_ = true;
  std::int64_t length = parse_length(header_.get("Content-Length"));
  if (length >= 0) declared_ = length;
}

bool ResponseWriter::take_continue_permission() {
  bool allowed = continue_allowed_;
  continue_allowed_ = false;
  return allowed;
}

bool ResponseWriter::write_buffered(std::string_view bytes) {
  if (!status_written_) write_status(200);
  if (bytes.empty() || !status_allows_body(status_)) return false;
  if (bytes.size() > kReplyBufferSize - buf_len_) return false;
  const std::int64_t n = static_cast<std::int64_t>(bytes.size());
  if (declared_ >= 0 && written_ + n > declared_) return false;
  continue_allowed_ = false;
  written_ += n;
  std::copy(bytes.begin(), bytes.end(), buf_ + static_cast<std::ptrdiff_t>(buf_len_));
  buf_len_ += bytes.size();
  return true;
}

asio::awaitable<WriteResult> ResponseWriter::write(std::string_view bytes) {
  continue_allowed_ = false;
  if (!status_written_) write_status(200);
  if (bytes.empty()) co_return WriteResult{};
  if (!status_allows_body(status_)) co_return WriteResult{0, Error::body_not_allowed};
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declared_ >= 0 && written_ > declared_) co_return WriteResult{0, Error::content_length_exceeded};

  // Collect in the reply buffer; a write that does not fit passes the buffer
  // on, and a large write goes on as one piece when the buffer is empty.
  const std::int64_t total = static_cast<std::int64_t>(bytes.size());
  while (!bytes.empty()) {
    std::size_t free = kReplyBufferSize - buf_len_;
    if (bytes.size() <= free) {
      std::copy(bytes.begin(), bytes.end(), buf_ + static_cast<std::ptrdiff_t>(buf_len_));
      buf_len_ += bytes.size();
      break;
    }
    if (buf_len_ == 0) {
      co_await frame_piece(bytes);
      break;
    }
    std::copy_n(bytes.begin(), free, buf_ + static_cast<std::ptrdiff_t>(buf_len_));
    buf_len_ += free;
    bytes.remove_prefix(free);
    co_await flush_reply_buffer();
  }
  if (conn_.write_error()) co_return WriteResult{0, conn_.write_error()};
  co_return WriteResult{total, {}};
}

asio::awaitable<WriteResult> ResponseWriter::copy_from(int fd, std::int64_t offset, std::int64_t length) {
  WriteResult result;
  if (length <= 0) co_return result;
  if (!header_written_) {
    // The first bytes are read straight into the reply buffer, as write
    // would put them there: a body that fits leaves with the head in one
    // send, and a short body can still get its length computed.
    if (!status_written_) write_status(200);
    continue_allowed_ = false;
    if (!status_allows_body(status_)) co_return WriteResult{0, Error::body_not_allowed};
    if (length > static_cast<std::int64_t>(kReplyBufferSize - buf_len_) && length <= kInlineFileBytes) {
      // Small enough to copy: the whole region is read at once and leaves
      // with the head in one send, which costs fewer calls than sendfile.
      auto bytes = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(length));
      const std::size_t got = sys::read_at(fd, {bytes.get(), static_cast<std::size_t>(length)}, offset).count;
      co_return co_await write({bytes.get(), got});
    }
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(length, static_cast<std::int64_t>(kReplyBufferSize - buf_len_)));
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(want) > declared_)
      co_return WriteResult{0, Error::content_length_exceeded};
    const std::size_t got = sys::read_at(fd, {buf_ + buf_len_, want}, offset).count;
    buf_len_ += got;
    written_ += static_cast<std::int64_t>(got);
    result.n = static_cast<std::int64_t>(got);
    if (got < want) co_return result;
    offset += static_cast<std::int64_t>(got);
    length -= static_cast<std::int64_t>(got);
    if (length == 0) co_return result;
  }
  co_await flush_reply_buffer();
  if (!header_written_) co_await write_header_block({});
  if (!discard_body_ && !chunking_ && status_allows_body(status_)) {
    if (declared_ >= 0 && written_ + length > declared_) {
      result.ec = Error::content_length_exceeded;
      co_return result;
    }
    // The head and first bytes wait in the socket for the file's bytes, so
    // that they leave together.
    co_await conn_.flush_out(/*more=*/true);
    std::int64_t sent = co_await conn_.send_file(fd, offset, length);
    written_ += sent;
    result.n += sent;
    if (conn_.write_error()) result.ec = conn_.write_error();
    co_return result;
  }
  // The rest passes through write (a chunked or HEAD reply).
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::int64_t>(length, 32 * 1024)));
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(chunk.size())));
    ssize_t r = ::pread(fd, chunk.data(), want, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    WriteResult w = co_await write({chunk.data(), static_cast<std::size_t>(r)});
    result.n += w.n;
    if (w.ec) {
      result.ec = w.ec;
      break;
    }
    offset += r;
    length -= r;
  }
  co_return result;
}

void ResponseWriter::request_too_large() {
  close_after_reply_ = true;
  body_limit_hit_ = true;
  if (!status_written_) header_.set("Connection", "close");
}

asio::awaitable<void> ResponseWriter::flush_reply_buffer() {
  if (buf_len_ == 0) co_return;
  std::size_t n = buf_len_;
  buf_len_ = 0;
  co_await frame_piece({buf_, n});
}

asio::awaitable<void> ResponseWriter::frame_piece(std::string_view piece) {
  if (!header_written_) co_await write_header_block(piece);
  if (discard_body_ || piece.empty()) co_return;
  if (chunking_) {
    char size[24];
    int len = 0;
    char tmp[20];
    std::size_t v = piece.size();
    int t = 0;
    do {
      tmp[t++] = sys::kLowerHexDigits[v & 15];
      v >>= 4;
    } while (v);
    while (t) size[len++] = tmp[--t];
    size[len++] = '\r';
    size[len++] = '\n';
    co_await conn_.write_out({size, static_cast<std::size_t>(len)});
    co_await conn_.write_out(piece);
    co_await conn_.write_out("\r\n");
  } else {
    co_await conn_.write_out(piece);
  }
}

asio::awaitable<void> ResponseWriter::drain_request_body() {
  if (body_.continue_wrapped() && !body_.continue_sent()) co_return;
  if (body_.end_reached()) co_return;
  bool too_big = false;
  if (body_.closed()) {
    close_after_reply_ = true;
  } else if (body_.kind() == BodyReader::Kind::fixed && body_.remaining() >= kMaxPostHandlerRead) {
    too_big = true;
  } else {
    BodyRead r = co_await body_.discard(kMaxPostHandlerRead + 1);
    if (static_cast<std::int64_t>(r.n) >= kMaxPostHandlerRead + 1) too_big = true;
    else if (r.ec) close_after_reply_ = true;
  }
  if (too_big) {
    close_after_reply_ = true;
    body_limit_hit_ = true;
  }
}

asio::awaitable<void> ResponseWriter::write_header_block(std::string_view first_piece) {
  header_written_ = true;
  const HeaderMap& h = sent_header();
  unsigned drop = 0;
  bool add_length = false, add_keep_alive = false, add_close = false, add_chunked = false;
  const bool allows_body = status_allows_body(status_);
  const bool has_te = h.has("Transfer-Encoding");
  const bool has_cl = h.has("Content-Length");

  // Automatic length: the whole body is the first piece.
  if (handler_done_ && !has_te && !has_cl && allows_body && (!is_head_ || !first_piece.empty())) {
    declared_ = static_cast<std::int64_t>(first_piece.size());
    add_length = true;
  }
  // Keep-alive and close wishes of the request.
  if (req_.keep_alive_wish && !req_.must_close && (is_head_ || declared_ >= 0 || !allows_body)) {
    if (!h.has("Connection")) add_keep_alive = true;
  } else if (!req_.at_least(1, 1) || req_.close_wish || req_.must_close) {
    close_after_reply_ = true;
  }
  if (h.get("Connection") == "close") close_after_reply_ = true;
  if (body_.continue_wrapped() && !body_.end_reached()) close_after_reply_ = true;
  // Drain what the handler left of the request body before replying.
  if (req_.content_length != 0 && !close_after_reply_) {
    co_await drain_request_body();
    if (body_limit_hit_) {
      drop |= drop_connection;
      add_keep_alive = false;
      add_close = true;
    }
  }
  if (status_ == 304) drop |= drop_content_type | drop_content_length | drop_transfer_encoding;
  else if (!allows_body) drop |= drop_content_length | drop_transfer_encoding;
  const bool add_date = !h.has("Date");
  // Framing.
  if (is_head_ || !allows_body) {
    drop |= drop_transfer_encoding;
    discard_body_ = true;
  } else if (declared_ >= 0) {
    drop |= drop_transfer_encoding;
  } else if (req_.at_least(1, 1)) {
    if (has_te && h.get("Transfer-Encoding") == "identity") {
      close_after_reply_ = true;
      drop |= drop_transfer_encoding;
    } else {
      chunking_ = true;
      add_chunked = true;
      if (has_te && sys::equals_ignoring_case(h.get("Transfer-Encoding"), "chunked")) drop |= drop_transfer_encoding;
    }
  } else {
    close_after_reply_ = true;
    drop |= drop_transfer_encoding;
  }
  if (chunking_) drop |= drop_content_length;
  // Mark the close unless the handler's own Connection value says so.
  if (close_after_reply_ && !has_token(h.get("Connection"), "close")) {
    drop |= drop_connection;
    add_keep_alive = false;
    if (req_.at_least(1, 1)) add_close = true;
  }

  // Status line.
  std::string out;
  out.reserve(256);
  out.append(req_.at_least(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  std::string_view reason = reason_phrase(status_);
  if (!reason.empty()) {
    append_decimal(out, status_);
    out.push_back(' ');
    out.append(reason);
  } else {
    char code[16];
    int n = std::snprintf(code, sizeof code, "%03d", status_);
    out.append(code, static_cast<std::size_t>(n));
    out.append(" status code ");
    append_decimal(out, status_);
  }
  out.append("\r\n");

  // Handler fields in ascending byte order of their names, values in order.
  const std::vector<Field>& fields = h.fields();
  const Field* order_small[32];
  std::vector<const Field*> order_large;
  const Field** order = order_small;
  if (fields.size() > std::size(order_small)) {
    order_large.resize(fields.size());
    order = order_large.data();
  }
  std::size_t count = 0;
  for (const Field& f : fields) {
    if (!is_token(f.name)) continue;
    if ((drop & drop_content_type) && f.name == "Content-Type") continue;
    if ((drop & drop_content_length) && f.name == "Content-Length") continue;
    if ((drop & drop_transfer_encoding) && f.name == "Transfer-Encoding") continue;
    if ((drop & drop_connection) && f.name == "Connection") continue;
    order[count++] = &f;
  }
  // Insertion sort for the handful of fields a reply usually has: stable,
  // and without the scratch memory of a merge sort.
  const auto by_name = [](const Field* a, const Field* b) { return a->name < b->name; };
  if (count > std::size(order_small)) {
    std::stable_sort(order, order + count, by_name);
  } else {
    for (std::size_t i = 1; i < count; ++i) {
      const Field* f = order[i];
      std::size_t j = i;
      for (; j > 0 && by_name(f, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = f;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    out.append(order[i]->name);
    out.append(": ");
    append_value(out, order[i]->value);
    out.append("\r\n");
  }
  if (add_date) append_line(out, "Date", current_date());
  if (add_length) {
    out.append("Content-Length: ");
    append_decimal(out, declared_);
    out.append("\r\n");
  }
  if (add_keep_alive) append_line(out, "Connection", "keep-alive");
  else if (add_close) append_line(out, "Connection", "close");
  if (add_chunked) append_line(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");
  co_await conn_.write_out(out);
}

asio::awaitable<void> ResponseWriter::finish() {
  handler_done_ = true;
  continue_allowed_ = false;
  if (!status_written_) write_status(200);
  co_await flush_reply_buffer();
  if (!header_written_) co_await write_header_block({});
  if (chunking_) co_await conn_.write_out("0\r\n\r\n");
  co_await conn_.flush_out();
  co_await body_.close();
}

bool ResponseWriter::should_reuse() const {
  if (close_after_reply_) return false;
  if (!is_head_ && declared_ >= 0 && status_allows_body(status_) && written_ != declared_) return false;
  if (conn_.write_error()) return false;
  if (body_.closed_early()) return false;
  return true;
}

}  // namespace http
