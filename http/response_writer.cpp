/*
 * Turns a handler's status, fields and body writes into a framed reply queued on a stream. Small
 * writes gather in a pooled buffer; when it overflows, pass_on has the head planned and queued,
 * then frames the bytes, copied if the stream has room, otherwise lent as a view and flushed
 * before it returns. write_body queues file regions behind whatever was buffered. The first body
 * write fixes the status at the latest, and that freezes the header map and the declared length.
 * After the handler, seal queues the remainder and outcome sums up how the reply went.
 */
#include "http/response_writer.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/body_reader.h"
#include "http/date.h"
#include "http/errors.h"
#include "http/head.h"
#include "http/request.h"
#include "http/status.h"
#include "sys/ascii.h"
#include "sys/log_sink.h"
#include "sys/spares.h"

namespace http {

static_assert(kReplyBufferSize <= sys::kPooledBufferSize, "the reply buffer comes from the pool");

namespace {

// The Date value of a loop, formatted once per second.
struct DateText {
  // -1 matches no current clock second, so the first call fills text before anything reads it.
  std::int64_t second = -1;
  char text[kHttpDateLength];
};

// The view points into the loop's own storage, which a call in a later second overwrites. Use it
// at once, as queue_head does by writing the head before it returns.
std::string_view current_date(sys::LoopContext& loop) {
  DateText& date = loop.local<DateText>();
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != date.second) {
    format_http_date(now.tv_sec, date.text);
    date.second = now.tv_sec;
  }
  return {date.text, sizeof date.text};
}

// The header maps of a loop's finished replies, emptied: a new reply takes
// one with its fields' strings, rather than allocating its own.
using SpareHeaders = sys::Spares<HeaderMap, 16>;

// The chunk-size line of a chunk: lower-case hexadecimal, CR LF.
std::size_t chunk_size_line(std::size_t size, char (&out)[20]) {
  // A 64-bit size has at most 16 hexadecimal digits, so with CR LF the line takes 18 of the 20
  // bytes in out.
  char digits[16];
  std::size_t n = 0;
  // Digits come out lowest first and are then reversed: 2048 gives 0, 0, 8 and becomes "800". The
  // do-while makes size 0 yield "0" instead of an empty line.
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

// Both texts have static storage, so they can be lent to the stream without a copy when its buffer
// is full.
constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

ResponseWriter::ResponseWriter(sys::Stream& stream, Request& req, BodyReader& body)
    : stream_(stream), req_(req), body_(body), buf_(stream.loop().buffers().acquire()) {
  header_ = loop().local<SpareHeaders>().take();
}

// Queued views may still point into buf_, head_spill_ or chunk_line_, so the output must be sent
// or dropped before the writer is destroyed.
ResponseWriter::~ResponseWriter() {
  loop().buffers().release(buf_);
  header_.clear();
  loop().local<SpareHeaders>().give(std::move(header_));
}

HeaderMap& ResponseWriter::header() {
  if (!status_written_) return header_;
  // Changes after the status write are not sent: hand out a copy.
  if (!late_header_) late_header_ = header_;
  return *late_header_;
}

// The range check comes first, so an invalid code throws even when a status is already fixed.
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
  // A negative declared_ means no length was declared, which turns the overrun checks off. The
  // hint from set_content_length saves reading the field back out of the map.
  declared_ = length_hint_ >= 0 ? length_hint_ : declared_length(header_);
}

void ResponseWriter::set_content_length(std::int64_t length) {
  if (status_written_ || length < 0) return;
  char text[20];
  const char* end = std::to_chars(text, text + sizeof text, length).ptr;
  header_.set("Content-Length", std::string_view(text, static_cast<std::size_t>(end - text)));
  length_hint_ = length;
}

// The flag reaches both the framing plan and outcome even when the status is already written and
// the field can no longer be added.
void ResponseWriter::request_too_large() {
  body_refused_ = true;
  if (!status_written_) header_.set("Connection", "close");
}

// Accounts for n body bytes before they are taken. An empty write still fixes the status but is no
// error on a 204. A refused overrun stays counted: with 10 declared and 8 written, 4 more make 12,
// so later non-empty writes fail too and outcome sees the mismatch.
std::error_code ResponseWriter::admit(std::size_t n) {
  body_.forbid_continue();
  if (!status_written_) write_status(200);
  if (n == 0) return {};
  if (!status_allows_body(status_)) return Error::body_not_allowed;
  written_ += static_cast<std::int64_t>(n);
  if (declared_ >= 0 && written_ > declared_) return Error::content_length_exceeded;
  return {};
}

// Refusals also return false without counting anything, so that write runs admit itself and gets
// the error to report. With 2000 bytes held, 48 more fit and 49 do not.
bool ResponseWriter::write_buffered(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kReplyBufferSize - buf_len_) return false;
  if (!status_written_) write_status(200);
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (!status_allows_body(status_) || (declared_ >= 0 && written_ + n > declared_)) return false;
  // The conditions admit tests have just been checked, so its result can be ignored; the call is
  // for the count and for forbid_continue.
  admit(bytes.size());
  std::memcpy(buf_ + buf_len_, bytes.data(), bytes.size());
  buf_len_ += bytes.size();
  return true;
}

asio::awaitable<WriteResult> ResponseWriter::write(std::string_view bytes) {
  if (write_buffered(bytes)) co_return WriteResult{static_cast<std::int64_t>(bytes.size()), {}};
  if (const std::error_code ec = admit(bytes.size()); ec || bytes.empty()) co_return WriteResult{0, ec};
  // Collected in the reply buffer; a write that does not fit passes the
  // buffer on, and a large write goes on as one piece when the buffer is
  // empty.
  const auto total = static_cast<std::int64_t>(bytes.size());
  // With 1500 bytes held, a write of 3000 copies 548 to fill the buffer, passes on those 2048, and
  // then hands over the remaining 2452 as one piece.
  while (!bytes.empty()) {
    const std::size_t free = kReplyBufferSize - buf_len_;
    if (bytes.size() <= free) {
      std::memcpy(buf_ + buf_len_, bytes.data(), bytes.size());
      buf_len_ += bytes.size();
      break;
    }
    if (buf_len_ == 0) {
      co_await pass_on(bytes);
      break;
    }
    std::memcpy(buf_ + buf_len_, bytes.data(), free);
    buf_len_ += free;
    bytes.remove_prefix(free);
    co_await pass_on_buffer();
  }
  // A stream error reports 0 bytes, even if part of this write had already gone out.
  if (stream_.write_error()) co_return WriteResult{0, stream_.write_error()};
  co_return WriteResult{total, {}};
}

// A growing cut_ means a send delivered less than was queued, and the loop stops there because
// later pieces would land at the wrong place in the body. Bytes are copied or sent before write
// returns, so scratch can be reused for the next piece.
asio::awaitable<WriteResult> ResponseWriter::write_body(const BodyPieces& body) {
  WriteResult result;
  const std::int64_t cut_before = cut_;
  std::string scratch;
  for (std::size_t i = 0; i < body.count() && cut_ == cut_before; ++i) {
    const BodyPiece p = body.piece(i, scratch);
    if (!p.is_region()) {
      WriteResult w;
      if (write_buffered(p.bytes)) w.n = static_cast<std::int64_t>(p.bytes.size());
      else w = co_await write(p.bytes);
      result.n += w.n;
      if (w.ec) {
        result.ec = w.ec;
        break;
      }
      continue;
    }
    // An empty region must not be framed: under chunking its size line would read as the end of
    // the body.
    if (p.length <= 0) continue;
    body_.forbid_continue();
    if (!status_written_) write_status(200);
    if (!status_allows_body(status_)) {
      result.ec = Error::body_not_allowed;
      break;
    }
    // The same accounting as admit, applied to a region: the overrun is counted and none of the
    // region is queued.
    if (declared_ >= 0 && written_ + p.length > declared_) {
      written_ += p.length;
      result.ec = Error::content_length_exceeded;
      break;
    }
    written_ += p.length;
    result.n += p.length;
    // What the reply buffer holds, and the head, go first.
    co_await pass_on_buffer();
    // An empty reply buffer leaves the head unwritten. The 0 is not taken for the whole body,
    // since the handler is still running.
    if (!head_written_) co_await begin_reply(0);
    if (framing_.body == Framing::Body::none) continue;  // counted, never sent
    const bool chunked = framing_.body == Framing::Body::chunked;
    // The room for size line, region and line end is checked before any of them is queued, so a
    // false return leaves no partial chunk and the call can be repeated after a flush.
    const auto queue_region = [&] {
      // A chunk of its own when chunking.
      if (chunked && stream_.free_pieces() < 3) return false;
      if (!chunked) return stream_.put_region(p.fd, p.offset, p.length, p.storage);
      const std::size_t len = chunk_size_line(static_cast<std::size_t>(p.length), chunk_line_);
      if (!stream_.put(std::string_view(chunk_line_, len)))
        stream_.put_view(std::string_view(chunk_line_, len));
      stream_.put_region(p.fd, p.offset, p.length, p.storage);
      if (!stream_.put(kChunkEnd)) stream_.put_view(kChunkEnd);
      return true;
    };
    if (!queue_region()) {
      co_await send_queued();
      queue_region();
    }
    // The chunk line is lent until sent; a reply of many regions sends as
    // the queue fills.
    if (chunked || stream_.free_pieces() < 3) co_await send_queued();
  }
  // The file may close once the handler returns: its regions go now.
  if (stream_.output_queued()) co_await send_queued();
  // Regions were counted in full when queued; if 300 of 1000 bytes were cut, n becomes 700.
  result.n -= cut_ - cut_before;
  if (!result.ec && stream_.write_error()) result.ec = stream_.write_error();
  co_return result;
}

// Only after the handler is done is the first piece known to be the whole body. For the request
// body, a refusal outranks a drain result, which outranks the reader's current state. Returns
// false when the plan wants the request body drained first.
bool ResponseWriter::plan_head(std::int64_t first_piece) {
  ReplyProgress progress;
  if (handler_done_) progress.whole_body = first_piece;
  progress.request_body = body_refused_ ? RequestBody::refused : drained_ ? *drained_ : body_.state();
  framing_ = plan_framing(req_, status_, header_, declared_, progress);
  return !framing_.drain;
}

asio::awaitable<void> ResponseWriter::drain_request_body() { drained_ = co_await body_.drain(); }

asio::awaitable<void> ResponseWriter::begin_reply(std::int64_t first_piece) {
  // What the handler left of the request body goes before the reply.
  if (!plan_head(first_piece)) {
    co_await drain_request_body();
    // Planned again because the drain result is an input to the plan; the body is not drained a
    // second time.
    plan_head(first_piece);
  }
  queue_head();
}

void ResponseWriter::queue_head() {
  const Framing& f = framing_;
  head_written_ = true;
  // The fields the server adds, in this order.
  char length_text[20];
  // Four slots suffice, because the two Connection values exclude each other.
  AddedField added[4];
  std::size_t n = 0;
  if (f.add_date) added[n++] = {"Date", current_date(loop())};
  if (f.add_length) {
    const char* end = std::to_chars(length_text, length_text + sizeof length_text, f.length).ptr;
    added[n++] = {"Content-Length",
                  std::string_view(length_text, static_cast<std::size_t>(end - length_text))};
  }
  if (f.add_connection == Framing::Added::keep_alive) added[n++] = {"Connection", "keep-alive"};
  else if (f.add_connection == Framing::Added::close) added[n++] = {"Connection", "close"};
  if (f.body == Framing::Body::chunked) added[n++] = {"Transfer-Encoding", "chunked"};
  std::string_view omit[4];
  std::size_t k = 0;
  if (f.omit & Framing::omit_content_type) omit[k++] = "Content-Type";
  if (f.omit & Framing::omit_content_length) omit[k++] = "Content-Length";
  if (f.omit & Framing::omit_transfer_encoding) omit[k++] = "Transfer-Encoding";
  if (f.omit & Framing::omit_connection) omit[k++] = "Connection";

  Head head;
  head.http11 = req_.at_least(1, 1);
  head.status = status_;
  head.fields = &header_;
  head.omit = {omit, k};
  head.added = {added, n};
  const HeadText text(head);
  // Reserving the full size keeps the head in one piece, and only the bytes actually written are
  // committed.
  if (char* to = stream_.reserve(text.size())) {
    stream_.commit(static_cast<std::size_t>(text.write(to) - to));
    return;
  }
  // Larger than the free buffer: lent from here until sent.
  head_spill_.resize(text.size());
  text.write(head_spill_.data());
  stream_.put_view(head_spill_);
}

// Returns false with nothing queued when the piece does not fit, so the caller can lend it or
// flush and retry. A chunk is reserved whole: 2048 bytes need 5 + 2048 + 2 = 2055.
bool ResponseWriter::frame_copy(std::string_view piece) {
  switch (framing_.body) {
    case Framing::Body::none: return true;  // HEAD, or a status without body: never sent
    case Framing::Body::length:
    case Framing::Body::until_close: return stream_.put(piece);
    case Framing::Body::chunked: break;
  }
  if (piece.empty()) return true;
  char line[20];
  const std::size_t len = chunk_size_line(piece.size(), line);
  const std::size_t need = len + piece.size() + kChunkEnd.size();
  char* to = stream_.reserve(need);
  if (!to) return false;
  std::memcpy(to, line, len);
  std::memcpy(to + len, piece.data(), piece.size());
  std::memcpy(to + len + piece.size(), kChunkEnd.data(), kChunkEnd.size());
  stream_.commit(need);
  return true;
}

// The caller keeps piece unchanged until it is sent. chunk_line_ is shared, so a lent chunk must
// be flushed before the next one is framed.
bool ResponseWriter::frame_lent(std::string_view piece) {
  switch (framing_.body) {
    case Framing::Body::none: return true;
    case Framing::Body::length:
    case Framing::Body::until_close: return stream_.put_view(piece);
    case Framing::Body::chunked: break;
  }
  if (piece.empty()) return true;
  if (stream_.free_pieces() < 3) return false;
  const std::size_t len = chunk_size_line(piece.size(), chunk_line_);
  stream_.put_view(std::string_view(chunk_line_, len));
  stream_.put_view(piece);
  stream_.put_view(kChunkEnd);
  return true;
}

asio::awaitable<void> ResponseWriter::pass_on(std::string_view piece) {
  if (!head_written_) co_await begin_reply(static_cast<std::int64_t>(piece.size()));
  if (frame_copy(piece)) co_return;
  // Lent, it leaves with what is queued before it, and is out by return.
  if (!frame_lent(piece)) {
    // Flushing frees buffer space and piece slots, so the piece is tried again, by copy first.
    co_await send_queued();
    if (frame_copy(piece)) co_return;
    frame_lent(piece);
  }
  co_await send_queued();
}

asio::awaitable<void> ResponseWriter::pass_on_buffer() {
  if (buf_len_ == 0) co_return;
  // The buffer is filled again only once pass_on has copied or sent it.
  const std::string_view piece(buf_, buf_len_);
  buf_len_ = 0;
  co_await pass_on(piece);
}

// Collecting the cut after each flush is what lets write_body and outcome notice a short body.
asio::awaitable<void> ResponseWriter::send_queued() {
  co_await stream_.flush();
  cut_ += stream_.take_output_cut();
}

// False means the request body must be drained first. Nothing has been queued then and the reply
// buffer is intact, so after drain_request_body the call can be repeated; once sealed, further
// calls do nothing.
bool ResponseWriter::seal() {
  if (sealed_) return true;
  // Set before planning, so that a reply held entirely in the buffer, say 5 bytes, is planned with
  // a known body size of 5.
  handler_done_ = true;
  body_.forbid_continue();
  if (!status_written_) write_status(200);
  // The reply buffer is the last piece, or the whole body when the head has
  // not gone out yet.
  const std::string_view piece(buf_, buf_len_);
  if (!head_written_) {
    if (!plan_head(static_cast<std::int64_t>(piece.size()))) return false;
    queue_head();
  }
  // The reply buffer stays as it is until the reply is sent.
  if (!frame_copy(piece)) frame_lent(piece);
  buf_len_ = 0;
  if (framing_.body == Framing::Body::chunked && !stream_.put(kLastChunk)) stream_.put_view(kLastChunk);
  sealed_ = true;
  return true;
}

ExchangeOutcome ResponseWriter::outcome() const {
  ExchangeOutcome o;
  // With a length framing of 10 and only 8 bytes written, the body is short. Overruns count as
  // well, since written_ includes refused bytes.
  o.body_short = cut_ > 0 || (framing_.body == Framing::Body::length && written_ != framing_.length);
  o.write_failed = static_cast<bool>(stream_.write_error());
  o.body_refused = body_refused_;
  return o;
}

}  // namespace http
