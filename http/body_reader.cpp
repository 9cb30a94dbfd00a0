/*
 * Moves a request body from the connection's stream into the caller's buffer. Every read passes
 * through read(), which answers from the closed, failed and ended states first, sends a pending
 * 100 Continue, then hands over to the fixed or chunked reader and records the outcome. discard()
 * loops over read(), and drain() and close() use discard() to look for the body's end before and
 * after the reply.
 */
#include "http/body_reader.h"

#include <algorithm>
#include <cstring>

#include "http/chunked.h"
#include "http/errors.h"
#include "http/head.h"
#include "http/request.h"

namespace http {

BodyReader::BodyReader(sys::Stream& stream, Request& req, Kind kind, std::int64_t length)
    : stream_(stream), req_(req), kind_(kind), remaining_(kind == Kind::fixed ? length : 0) {
  if (kind_ == Kind::chunked) decoder_ = std::make_unique<ChunkedDecoder>();
  if (kind_ == Kind::none) end_reached_ = true;
}

// Defined here, where ChunkedDecoder is a complete type, as the unique_ptr member needs to delete
// it.
BodyReader::~BodyReader() = default;

asio::awaitable<BodyRead> BodyReader::read(char* dst, std::size_t size) {
  if (closed_) co_return BodyRead{0, false, Error::body_closed};
  if (failure_) co_return BodyRead{0, false, failure_};
  if (end_reached_) co_return BodyRead{0, true, {}};
  if (continue_ == Continue::armed) {
    // Set before the flush can suspend, so the interim reply is queued only once.
    continue_ = Continue::sent;
    // The interim reply goes out at once, ahead of anything of the reply.
    static const std::string interim = [] {
      Head head;
      head.status = 100;
      return format_head(head);
    }();
    if (!stream_.put(interim)) stream_.put_view(interim);
    co_await stream_.flush();
  }
  if (size == 0) co_return BodyRead{};
  BodyRead r = kind_ == Kind::fixed ? co_await read_fixed(dst, size) : co_await read_chunked(dst, size);
  // Both outcomes stick, so later reads repeat them without touching the stream again.
  if (r.ec) failure_ = r.ec;
  if (r.end) end_reached_ = true;
  co_return r;
}

asio::awaitable<BodyRead> BodyReader::read_fixed(char* dst, std::size_t size) {
  // Capped at what is left of the body: with 10 bytes left and a size of 4096, want is 10, and
  // anything after them stays buffered.
  std::size_t want =
      static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(size)));
  if (stream_.buffered().empty()) {
    std::error_code ec;
    co_await stream_.receive(want, ec);
    if (stream_.buffered().empty()) co_return BodyRead{0, false, Error::unexpected_eof};
  }
  std::string_view have = stream_.buffered();
  std::size_t n = std::min(want, have.size());
  // The copy comes before consume(), which gives up the bytes that have points at.
  std::memcpy(dst, have.data(), n);
  stream_.consume(n);
  remaining_ -= static_cast<std::int64_t>(n);
  co_return BodyRead{n, remaining_ == 0, {}};
}

asio::awaitable<BodyRead> BodyReader::read_chunked(char* dst, std::size_t size) {
  bool at_eof = false;
  for (;;) {
    ChunkedDecoder::Step step = decoder_->next(stream_.buffered(), at_eof, size);
    switch (step.status) {
      case ChunkedDecoder::Status::data: {
        std::memcpy(dst, step.data.data(), step.data.size());
        stream_.consume(step.consumed);
        co_return BodyRead{step.data.size(), false, {}};
      }
      case ChunkedDecoder::Status::end: {
        stream_.consume(step.consumed);
        if (!decoder_->trailer().empty()) {
          if (!req_.trailer) req_.trailer.emplace();
          // Old values go in loops of their own before anything is added: in a single loop, the
          // second of two X-T fields would erase the first.
          for (const Field& f : decoder_->trailer().fields()) req_.trailer->set(f.name, {});
          for (const Field& f : decoder_->trailer().fields()) req_.trailer->erase(f.name);
          for (const Field& f : decoder_->trailer().fields()) req_.trailer->add(f.name, f.value);
        }
        co_return BodyRead{0, true, {}};
      }
      case ChunkedDecoder::Status::error:
        stream_.consume(step.consumed);
        // The two faults stay apart because closing treats a cut-short body as leaving no bytes
        // behind, unlike a badly coded one.
        co_return BodyRead{
            0, false,
            step.fault == ChunkedDecoder::Fault::unexpected_eof ? Error::unexpected_eof : Error::bad_chunked};
      case ChunkedDecoder::Status::need_more: {
        stream_.consume(step.consumed);
        std::error_code ec;
        std::size_t got = co_await stream_.receive(sys::kPooledBufferSize, ec);
        // The decoder runs once more with at_eof set and decides what the end of input means.
        if (got == 0) at_eof = true;
        break;
      }
    }
  }
}

asio::awaitable<BodyRead> BodyReader::discard(std::int64_t limit) {
  BodyRead total;
  char sink[sys::kPooledBufferSize];
  while (static_cast<std::int64_t>(total.n) < limit) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit - static_cast<std::int64_t>(total.n), sizeof sink));
    BodyRead r = co_await read(sink, want);
    total.n += r.n;
    if (r.ec) {
      total.ec = r.ec;
      break;
    }
    if (r.end) {
      total.end = true;
      break;
    }
  }
  co_return total;
}

RequestBody BodyReader::state() const {
  // The order matters: a body that used 100 Continue reports expecting even after a failure,
  // unless its end was reached.
  if (end_reached_) return RequestBody::settled;
  if (continue_ != Continue::none) return RequestBody::expecting;
  if (closed_ || failure_) return RequestBody::failed;
  return RequestBody::unread;
}

asio::awaitable<RequestBody> BodyReader::drain() {
  // Without 100 Continue the client may never send the body.
  if (continue_ == Continue::armed || continue_ == Continue::forbidden) co_return RequestBody::settled;
  if (end_reached_) co_return RequestBody::settled;
  if (closed_) co_return RequestBody::failed;
  if (kind_ == Kind::fixed && remaining_ >= kMaxPostHandlerRead) co_return RequestBody::too_large;
  // One byte beyond the limit tells a chunked body with exactly 262144 bytes left, which settles,
  // from a longer one, which yields 262145 and is too large.
  const BodyRead r = co_await discard(kMaxPostHandlerRead + 1);
  if (static_cast<std::int64_t>(r.n) > kMaxPostHandlerRead) co_return RequestBody::too_large;
  if (r.ec) co_return RequestBody::failed;
  co_return RequestBody::settled;
}

bool BodyReader::try_close(bool look_for_end) {
  if (closed_) return true;
  if (failure_) {
    // Bytes of a broken body may still come and must never be read as the
    // next request; a body cut short by the end of the input leaves none.
    closed_early_ = failure_ != Error::unexpected_eof;
  } else if (end_reached_ || (kind_ == Kind::fixed && !look_for_end)) {
    // Nothing left, or the connection ends after this reply anyway: nothing
    // to look for.
  } else if (kind_ == Kind::fixed && remaining_ > kMaxPostHandlerRead) {
    closed_early_ = true;
  } else {
    // Only a read can find the end now: the body is chunked, or fixed with at most
    // kMaxPostHandlerRead bytes left and look_for_end set.
    return false;
  }
  closed_ = true;
  return true;
}

asio::awaitable<void> BodyReader::close(bool look_for_end) {
  if (try_close(look_for_end)) co_return;
  // A body the client sent no 100 Continue for is read without sending it
  // now: the reply has gone out.
  continue_ = Continue::forbidden;
  BodyRead r = co_await discard(kMaxPostHandlerRead);
  // A fixed body with exactly 262144 bytes left reports its end with the last byte and passes; a
  // chunked one whose data stops there counts as closed early, its end still unread.
  if (static_cast<std::int64_t>(r.n) == kMaxPostHandlerRead && !r.end) closed_early_ = true;
  // Bytes of a broken body must never be read as the next request; the end
  // of the input leaves none.
  if (r.ec && r.ec != Error::unexpected_eof) closed_early_ = true;
  // Set last, since read() refuses once closed_ is true and discard() would stop at once.
  closed_ = true;
}

}  // namespace http
