#include "http/response_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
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
#include "sys/blocking_pool.h"
#include "sys/io.h"
#include "sys/log_sink.h"
#include "sys/storage_kind.h"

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

bool is_space_or_line(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char* put_text(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Puts a field value with CR and LF turned into spaces, trimmed at both ends.
char* put_value(char* p, std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && is_space_or_line(v[b])) ++b;
  while (e > b && is_space_or_line(v[e - 1])) --e;
  // Copied whole, then mended: a value rarely holds a line break.
  char* const start = p;
  const std::size_t n = e - b;
  p = put_text(p, v.substr(b, n));
  if (std::memchr(start, '\r', n) || std::memchr(start, '\n', n)) {
    for (char* c = start; c < p; ++c)
      if (*c == '\r' || *c == '\n') *c = ' ';
  }
  return p;
}

char* put_line(char* p, std::string_view name, std::string_view value) {
  p = put_text(p, name);
  p = put_text(p, ": ");
  p = put_text(p, value);
  return put_text(p, "\r\n");
}

char* put_decimal(char* p, std::int64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// The longest text of each part of a head beyond the handler's fields.
constexpr std::size_t kStatusLineBound = 9 + 20 + 13 + 20 + 2;  // + the reason phrase
constexpr std::size_t kAddedFieldsBound = (6 + 29 + 2) + (16 + 20 + 2) + (12 + 10 + 2) + (19 + 7 + 2) + 2;

// The chunk-size line of a chunk: lower-case hexadecimal, CR LF.
std::size_t chunk_size_line(std::size_t size, char (&out)[20]) {
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = sys::kLowerHexDigits[size & 15];
    size >>= 4;
  } while (size);
  std::size_t len = 0;
  while (n) out[len++] = digits[--n];
  out[len++] = '\r';
  out[len++] = '\n';
  return len;
}

}  // namespace

namespace {

// The field list of the last reply of this thread, emptied: the next reply
// takes it with its room, rather than allocating its own.
thread_local std::vector<Field> spare_fields;

}  // namespace

ResponseWriter::ResponseWriter(Connection& conn, Request& req, BodyReader& body)
    : conn_(conn), req_(req), body_(body), buf_(acquire_buffer()) {
  header_.fields().swap(spare_fields);
}

ResponseWriter::~ResponseWriter() {
  release_buffer(buf_);
  // Another reply may hold the spare meanwhile: then this one's list goes.
  if (spare_fields.capacity() == 0) {
    header_.fields().clear();
    header_.fields().swap(spare_fields);
  }
}

HeaderMap& ResponseWriter::header() {
  if (!status_written_) return header_;
  // Changes after the status write are not sent: hand out a copy.
  if (!late_header_) late_header_ = header_;
  return *late_header_;
}

void ResponseWriter::write_status(int code, std::source_location where) {
  if (code < 100 || code > 999) throw std::invalid_argument("invalid status code " + std::to_string(code));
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
  declared_ = declared_length(header_);
}

bool ResponseWriter::write_buffered(std::string_view bytes) {
  if (!status_written_) write_status(200);
  if (bytes.empty() || !status_allows_body(status_)) return false;
  if (bytes.size() > kReplyBufferSize - buf_len_) return false;
  const std::int64_t n = static_cast<std::int64_t>(bytes.size());
  if (declared_ >= 0 && written_ + n > declared_) return false;
  body_.forbid_continue();
  written_ += n;
  std::copy(bytes.begin(), bytes.end(), buf_ + static_cast<std::ptrdiff_t>(buf_len_));
  buf_len_ += bytes.size();
  return true;
}

asio::awaitable<WriteResult> ResponseWriter::write(std::string_view bytes) {
  body_.forbid_continue();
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

namespace {

// The rest of a region that a read without waiting left (from `done` on),
// read on a blocking thread of the queue; returns the bytes it read.
asio::awaitable<std::size_t> read_waiting(int fd, sys::QueueKey queue, std::span<char> region,
                                          std::int64_t offset, std::size_t done) {
  const std::span<char> rest = region.subspan(done);
  const std::int64_t at = offset + static_cast<std::int64_t>(done);
  const sys::IoResult r = co_await sys::run_blocking(queue, [&] { return sys::read_at(fd, rest, at); });
  co_return r.count;
}

}  // namespace

asio::awaitable<WriteResult> ResponseWriter::write_body(const BodyPieces& body) {
  WriteResult result;
  std::string scratch;
  for (std::size_t i = 0; i < body.count(); ++i) {
    const BodyPiece p = body.piece(i, scratch);
    WriteResult w;
    if (!p.is_region()) {
      if (write_buffered(p.bytes)) w.n = static_cast<std::int64_t>(p.bytes.size());
      else w = co_await write(p.bytes);
    } else if (p.length > 0) {
      if (!status_written_) write_status(200);
      body_.forbid_continue();
      if (!status_allows_body(status_)) {
        w.ec = Error::body_not_allowed;
      } else if (declared_ < 0 || req_.method == "HEAD") {
        w = co_await write_region_through(p.fd, p.storage, p.offset, p.length);
      } else if (written_ + p.length > declared_) {
        w.ec = Error::content_length_exceeded;
      } else if (p.storage.may_wait()) {
        // Every call on such a file may wait, a sendfile too: it is read on
        // a blocking thread and sent from memory.
        w = co_await write_region_through(p.fd, p.storage, p.offset, p.length);
      } else {
        // The head (and what the reply buffer holds) goes first.
        if (!try_flush_reply_buffer()) co_await flush_reply_buffer();
        if (!head_written_ && !try_write_head(0)) co_await write_head(0);
        // (No declaration in the condition: g++ 12 loses its value in a
        // coroutine whose other branches suspend.)
        char* to =
            p.length <= kInlineFileBytes ? conn_.out_space(static_cast<std::size_t>(p.length)) : nullptr;
        if (to) {
          // Copied behind the head: they leave together in one send.
          const std::span<char> region(to, static_cast<std::size_t>(p.length));
          sys::IoResult r = sys::read_without_waiting(p.storage, p.fd, region, p.offset);
          if (sys::must_wait_for_storage(r.error))
            r.count += co_await read_waiting(p.fd, p.storage.queue, region, p.offset, r.count);
          w.n = static_cast<std::int64_t>(r.count);
          conn_.out_commit(r.count);
        } else if (p.length <= kInlineFileBytes) {
          // Still fewer calls than sendfile: one read, one send with the head.
          const auto bytes = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(p.length));
          const std::span<char> region(bytes.get(), static_cast<std::size_t>(p.length));
          sys::IoResult r = sys::read_without_waiting(p.storage, p.fd, region, p.offset);
          if (sys::must_wait_for_storage(r.error))
            r.count += co_await read_waiting(p.fd, p.storage.queue, region, p.offset, r.count);
          const std::size_t got = r.count;
          if (!conn_.put({bytes.get(), got})) co_await conn_.send({bytes.get(), got});
          w.n = static_cast<std::int64_t>(got);
        } else {
          // The head waits in the socket for the file's bytes.
          if (!conn_.flush_now(sys::More::yes)) co_await conn_.send({}, sys::More::yes);
          w.n = co_await conn_.send_file(p.fd, p.storage.queue, p.offset, p.length);
        }
        written_ += w.n;
        if (conn_.write_error()) w.ec = conn_.write_error();
      }
    }
    result.n += w.n;
    if (w.ec) {
      result.ec = w.ec;
      break;
    }
    // A file that shrank ends the body here; the reply comes out short.
    if (w.n < p.size()) break;
  }
  co_return result;
}

asio::awaitable<WriteResult> ResponseWriter::write_region_through(int fd, sys::FileStorage storage,
                                                                  std::int64_t offset, std::int64_t length) {
  WriteResult result;
  // Larger pieces from storage that may wait: each is one call on a blocking thread.
  const std::int64_t piece = storage.may_wait() ? 128 * 1024 : 32 * 1024;
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::int64_t>(length, piece)));
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(chunk.size())));
    const std::span<char> region(chunk.data(), want);
    sys::IoResult r = sys::read_without_waiting(storage, fd, region, offset);
    if (sys::must_wait_for_storage(r.error))
      r.count += co_await read_waiting(fd, storage.queue, region, offset, r.count);
    const std::size_t got = r.count;
    if (got == 0) break;
    const WriteResult w = co_await write({chunk.data(), got});
    result.n += w.n;
    if (w.ec) {
      result.ec = w.ec;
      break;
    }
    if (got < want) break;
    offset += static_cast<std::int64_t>(got);
    length -= static_cast<std::int64_t>(got);
  }
  co_return result;
}

void ResponseWriter::request_too_large() {
  body_refused_ = true;
  if (!status_written_) header_.set("Connection", "close");
}

void ResponseWriter::plan_head(std::int64_t first_piece) {
  ReplyProgress progress;
  if (handler_done_) progress.whole_body = first_piece;
  progress.request_body = body_refused_ ? RequestBody::refused : body_.state();
  framing_ = plan_framing(req_, status_, header_, progress);
}

bool ResponseWriter::try_write_head(std::int64_t first_piece) {
  plan_head(first_piece);
  if (framing_.drain) return false;
  // Formatted straight into the output buffer when it has room for the
  // longest such head.
  if (char* to = conn_.out_space(head_bound())) {
    conn_.out_commit(static_cast<std::size_t>(format_head_into(to) - to));
    head_written_ = true;
    return true;
  }
  // Else into scratch of this thread, copied out before anything else can
  // run on it.
  thread_local std::string head;
  format_head(head);
  if (!conn_.put(head)) return false;
  head_written_ = true;
  return true;
}

asio::awaitable<void> ResponseWriter::write_head(std::int64_t first_piece) {
  plan_head(first_piece);
  if (framing_.drain) {
    // What the handler left of the request body goes before the reply.
    ReplyProgress progress;
    if (handler_done_) progress.whole_body = first_piece;
    progress.request_body = co_await body_.drain();
    framing_ = plan_framing(req_, status_, header_, progress);
  }
  head_written_ = true;
  std::string head;
  format_head(head);
  if (!conn_.put(head)) co_await conn_.send(head);
}

std::size_t ResponseWriter::head_bound() const {
  std::size_t n = kStatusLineBound + reason_phrase(status_).size() + kAddedFieldsBound;
  for (const Field& field : header_.fields()) n += field.name.size() + field.value.size() + 4;
  return n;
}

void ResponseWriter::format_head(std::string& out) const {
  out.resize(head_bound());
  out.resize(static_cast<std::size_t>(format_head_into(out.data()) - out.data()));
}

char* ResponseWriter::format_head_into(char* p) const {
  const Framing& f = framing_;
  p = put_text(p, req_.at_least(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  std::string_view reason = reason_phrase(status_);
  if (!reason.empty()) {
    p = put_decimal(p, status_);
    *p++ = ' ';
    p = put_text(p, reason);
  } else {
    char code[16];
    int n = std::snprintf(code, sizeof code, "%03d", status_);
    p = put_text(p, {code, static_cast<std::size_t>(n)});
    p = put_text(p, " status code ");
    p = put_decimal(p, status_);
  }
  p = put_text(p, "\r\n");

  // Handler fields in ascending byte order of their names, values in order.
  const std::vector<Field>& fields = header_.fields();
  const Field* order_small[32];
  std::vector<const Field*> order_large;
  const Field** order = order_small;
  if (fields.size() > std::size(order_small)) {
    order_large.resize(fields.size());
    order = order_large.data();
  }
  std::size_t count = 0;
  for (const Field& field : fields) {
    if (!is_token(field.name)) continue;
    if ((f.omit & Framing::omit_content_type) && field.name == "Content-Type") continue;
    if ((f.omit & Framing::omit_content_length) && field.name == "Content-Length") continue;
    if ((f.omit & Framing::omit_transfer_encoding) && field.name == "Transfer-Encoding") continue;
    if ((f.omit & Framing::omit_connection) && field.name == "Connection") continue;
    order[count++] = &field;
  }
  // Insertion sort for the handful of fields a reply usually has: stable,
  // and without the scratch memory of a merge sort.
  const auto by_name = [](const Field* a, const Field* b) { return a->name < b->name; };
  if (count > std::size(order_small)) {
    std::stable_sort(order, order + count, by_name);
  } else {
    for (std::size_t i = 1; i < count; ++i) {
      const Field* field = order[i];
      std::size_t j = i;
      for (; j > 0 && by_name(field, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = field;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    p = put_text(p, order[i]->name);
    p = put_text(p, ": ");
    p = put_value(p, order[i]->value);
    p = put_text(p, "\r\n");
  }
  if (f.add_date) p = put_line(p, "Date", current_date());
  if (f.add_length) {
    p = put_text(p, "Content-Length: ");
    p = put_decimal(p, f.length);
    p = put_text(p, "\r\n");
  }
  if (f.add_connection == Framing::Added::keep_alive) p = put_line(p, "Connection", "keep-alive");
  else if (f.add_connection == Framing::Added::close) p = put_line(p, "Connection", "close");
  if (f.body == Framing::Body::chunked) p = put_line(p, "Transfer-Encoding", "chunked");
  return put_text(p, "\r\n");
}

bool ResponseWriter::try_frame(std::string_view piece) {
  if (framing_.body == Framing::Body::none || piece.empty()) return true;
  if (framing_.body != Framing::Body::chunked) return conn_.put(piece);
  char size[20];
  const std::size_t len = chunk_size_line(piece.size(), size);
  if (conn_.room() < len + piece.size() + 2) return false;
  conn_.put({size, len});
  conn_.put(piece);
  conn_.put("\r\n");
  return true;
}

asio::awaitable<void> ResponseWriter::frame_piece(std::string_view piece) {
  if (!head_written_ && !try_write_head(static_cast<std::int64_t>(piece.size())))
    co_await write_head(static_cast<std::int64_t>(piece.size()));
  if (try_frame(piece)) co_return;
  if (framing_.body == Framing::Body::chunked) {
    char size[20];
    const std::string_view line(size, chunk_size_line(piece.size(), size));
    if (!conn_.put(line)) co_await conn_.send(line);
    if (!conn_.put(piece)) co_await conn_.send(piece);
    if (!conn_.put("\r\n")) co_await conn_.send("\r\n");
  } else {
    co_await conn_.send(piece);
  }
}

bool ResponseWriter::try_flush_reply_buffer() {
  if (buf_len_ == 0) return true;
  if (!head_written_ && !try_write_head(static_cast<std::int64_t>(buf_len_))) return false;
  if (!try_frame({buf_, buf_len_})) return false;
  buf_len_ = 0;
  return true;
}

asio::awaitable<void> ResponseWriter::flush_reply_buffer() {
  if (buf_len_ == 0) co_return;
  std::size_t n = buf_len_;
  buf_len_ = 0;
  co_await frame_piece({buf_, n});
}

bool ResponseWriter::try_finish() {
  handler_done_ = true;
  body_.forbid_continue();
  if (!status_written_) write_status(200);
  if (finish_ == Finish::piece) {
    // The reply buffer is the last piece, or the whole body when the head
    // has not gone out yet.
    const std::string_view piece(buf_, buf_len_);
    if (!head_written_ && !try_write_head(static_cast<std::int64_t>(piece.size()))) return false;
    if (!try_frame(piece)) return false;
    buf_len_ = 0;
    finish_ = Finish::last_chunk;
  }
  if (finish_ == Finish::last_chunk) {
    if (framing_.body == Framing::Body::chunked && !conn_.put("0\r\n\r\n")) return false;
    finish_ = Finish::flush;
  }
  if (finish_ == Finish::flush) {
    // What flush_now leaves unsent stays in the output buffer for send.
    const bool flushed = conn_.flush_now();
    finish_ = Finish::done;
    if (!flushed) return false;
  }
  return true;
}

asio::awaitable<void> ResponseWriter::finish() {
  if (try_finish()) co_return;
  // Finishing goes on from the step that has to wait.
  if (finish_ == Finish::piece) {
    const std::string_view piece(buf_, buf_len_);
    buf_len_ = 0;
    if (!head_written_) co_await write_head(static_cast<std::int64_t>(piece.size()));
    if (!try_frame(piece)) co_await frame_piece(piece);
    finish_ = Finish::last_chunk;
  }
  if (finish_ == Finish::last_chunk) {
    if (framing_.body == Framing::Body::chunked && !conn_.put("0\r\n\r\n")) co_await conn_.send("0\r\n\r\n");
    finish_ = Finish::flush;
  }
  if (finish_ == Finish::flush) {
    finish_ = Finish::done;
    if (!conn_.flush_now()) co_await conn_.send();
  } else {
    // try_finish flushed, and the socket left some of it in the buffer.
    co_await conn_.send();
  }
}

ExchangeOutcome ResponseWriter::outcome() const {
  ExchangeOutcome o;
  o.body_short = framing_.body == Framing::Body::length && written_ != framing_.length;
  o.write_failed = static_cast<bool>(conn_.write_error());
  o.body_refused = body_refused_;
  return o;
}

}  // namespace http
