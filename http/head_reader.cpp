#include "http/head_reader.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "http/refusal.h"
#include "http/request_parser.h"

namespace http {

asio::awaitable<void> HeadReader::skip_crlf_after_post(sys::Stream& stream) {
  while (stream.buffered().size() < 4) {
    std::error_code ec;
    const std::size_t n = co_await stream.receive(
        static_cast<std::size_t>(std::min<std::int64_t>(budget_, sys::kPooledBufferSize)), ec);
    if (n == 0) break;
    budget_ -= static_cast<std::int64_t>(n);
  }
  const std::string_view b = stream.buffered();
  std::size_t skip = 0;
  while (skip < 4 && skip < b.size() && (b[skip] == '\r' || b[skip] == '\n')) ++skip;
  stream.consume(skip);
}

asio::awaitable<HeadOutcome> HeadReader::read(sys::Stream& stream, Request& req) {
  // Bytes read while waiting for this head count against its budget.
  budget_ = kReadBudget - std::exchange(received_early_, 0);
  if (previous_was_post_) co_await skip_crlf_after_post(stream);

  bool collecting = false;  // the head is in *long_head_, not in the buffer
  std::size_t scanned = 0;
  bool at_eof = false;
  bool line_checked = false;
  std::size_t head_len = std::string_view::npos;
  std::optional<HeadFailure> failure;
  for (;;) {
    const std::string_view view = collecting ? std::string_view(*long_head_) : stream.buffered();
    head_len = find_head_end(view, scanned);
    if (head_len != std::string_view::npos) break;
    // A bad request line is refused without waiting for the rest of the head.
    if (!line_checked && view.find('\n') != std::string_view::npos) {
      line_checked = true;
      failure = check_request_line(view, req);
      if (failure) break;
    }
    scanned = view.size();
    if (budget_ == 0) {
      at_eof = true;
      break;
    }
    if (!collecting && stream.buffered().size() == sys::kPooledBufferSize) {
      // The head outgrew the input buffer: collect it apart.
      if (!long_head_) long_head_ = std::make_unique<std::string>();
      long_head_->assign(stream.buffered());
      stream.consume(stream.buffered().size());
      collecting = true;
    }
    std::error_code ec;
    const std::size_t n = co_await stream.receive(
        static_cast<std::size_t>(std::min<std::int64_t>(budget_, sys::kPooledBufferSize)), ec);
    budget_ -= static_cast<std::int64_t>(n);
    if (collecting) {
      long_head_->append(stream.buffered());
      stream.consume(stream.buffered().size());
    }
    if (n == 0) {
      at_eof = true;
      break;
    }
  }

  if (!failure) {
    std::string_view head = collecting ? std::string_view(*long_head_) : stream.buffered();
    if (head_len != std::string_view::npos) head = head.substr(0, head_len);
    failure = parse_request_head(head, at_eof, req);
  }
  if (!failure) {
    if (!collecting) {
      stream.consume(head_len);
    } else {
      // Bytes after the head are the start of what follows it; they are
      // fewer than the input buffer holds (each read took at most that).
      const std::string_view rest = std::string_view(*long_head_).substr(head_len);
      stream.unread(rest);
      // An idle connection keeps no memory of a large head.
      long_head_.reset();
    }
    previous_was_post_ = req.method == "POST";
    // Every byte of the head was in by the last receive.
    req.arrival = stream.received_at();
    co_return HeadOutcome{};
  }
  long_head_.reset();
  if (failure->budget_applies && budget_ == 0)
    co_return HeadOutcome{HeadOutcome::Kind::refused_431, refusal_reply(431)};
  if (failure->status == HeadFailure::kNoReply) co_return HeadOutcome{HeadOutcome::Kind::ended, {}};
  co_return HeadOutcome{HeadOutcome::Kind::refused,
                        refusal_reply(failure->status, failure->text, failure->body)};
}

}  // namespace http
