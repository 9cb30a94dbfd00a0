/*
 * Decodes a chunked body as a state machine that copies no body data and holds no partial input.
 * Each call to next() works on the bytes the caller still has, passes over as much framing as it
 * can, and returns at the first data, shortage, end or fault. State moves on as framing is passed,
 * so the caller must drop the consumed bytes before calling again, even on need_more. An
 * incomplete size line, CR LF or trailer is left unconsumed and examined again from its start.
 */
#include "http/chunked.h"

#include <algorithm>

#include "http/request_parser.h"
#include "sys/ascii.h"

namespace http {

namespace {

using Fault = ChunkedDecoder::Fault;

// The size of a chunk-size line (LF included); the fault, or none.
Fault parse_chunk_size(std::string_view line, std::uint64_t& size) {
  auto trailing = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && trailing(line.back())) line.remove_suffix(1);
  // With no semicolon, find gives npos and substr keeps the whole line.
  line = line.substr(0, line.find(';'));
  size = 0;
  std::size_t digits = 0;
  for (char c : line) {
    int v = sys::hex_value(c);
    if (v < 0) return Fault::bad_size_byte;
    // Sixteen digits already fill 64 bits.
    if (++digits > 16) return Fault::size_too_large;
    // For "1a": 0 * 16 + 1 = 1, then 1 * 16 + 10 = 26.
    size = size * 16 + static_cast<std::uint64_t>(v);
  }
  return Fault::none;
}

}  // namespace

std::string_view ChunkedDecoder::fault_text(Fault fault) {
  switch (fault) {
    case Fault::none: break;
    case Fault::bad_size_byte: return kChunkBadByte;
    case Fault::size_too_large: return kChunkTooLarge;
    case Fault::malformed: return kChunkMalformed;
    case Fault::unexpected_eof: return kChunkUnexpectedEof;
    case Fault::line_too_long: return kChunkLineTooLong;
    case Fault::trailer_unexpected_eof: return kTrailerUnexpectedEof;
    case Fault::trailer_too_long: return kTrailerTooLong;
    case Fault::trailer_malformed: return kTrailerMalformed;
  }
  return {};
}

// Storing the fault makes the failure final: the failed state repeats it on later calls, whatever
// input they bring.
ChunkedDecoder::Step ChunkedDecoder::fail(Fault fault, std::size_t consumed) {
  state_ = State::failed;
  fault_ = fault;
  return Step{Status::error, consumed, {}, fault};
}

ChunkedDecoder::Step ChunkedDecoder::next(std::string_view in, bool at_eof, std::size_t max_data) {
  std::size_t pos = 0;
  while (true) {
    std::string_view rest = in.substr(pos);
    switch (state_) {
      case State::size_line: {
        std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
          // Tested before at_eof, so an overlong line is reported as such even when the input has
          // ended.
          if (rest.size() >= kChunkLineLimit) return fail(Fault::line_too_long, pos);
          if (at_eof) return fail(Fault::unexpected_eof, pos);
          return Step{Status::need_more, pos, {}, Fault::none};
        }
        if (lf + 1 >= kChunkLineLimit) return fail(Fault::line_too_long, pos);
        std::uint64_t size = 0;
        Fault fault = parse_chunk_size(rest.substr(0, lf + 1), size);
        if (fault != Fault::none) return fail(fault, pos);
        pos += lf + 1;
        remaining_ = size;
        // The last chunk has no data and no CR LF of its own, so data_end is skipped.
        state_ = size == 0 ? State::trailer : State::data;
        break;
      }
      case State::data: {
        if (rest.empty()) {
          if (at_eof) return fail(Fault::unexpected_eof, pos);
          return Step{Status::need_more, pos, {}, Fault::none};
        }
        std::size_t n = std::min(rest.size(), max_data);
        // Compared in 64 bits before the cast, so a huge chunk size cannot be truncated. With 26
        // bytes left, 100 buffered and max_data 10, successive calls return 10, 10 and 6.
        if (remaining_ < n) n = static_cast<std::size_t>(remaining_);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::data_end;
        return Step{Status::data, pos + n, rest.substr(0, n), Fault::none};
      }
      case State::data_end: {
        if (rest.size() < 2) {
          if (at_eof) return fail(Fault::unexpected_eof, pos);
          return Step{Status::need_more, pos, {}, Fault::none};
        }
        if (rest[0] != '\r' || rest[1] != '\n') return fail(Fault::malformed, pos);
        pos += 2;
        state_ = State::size_line;
        break;
      }
      case State::trailer: {
        if (rest.size() < 2) {
          if (at_eof) return fail(Fault::trailer_unexpected_eof, pos);
          return Step{Status::need_more, pos, {}, Fault::none};
        }
        // An empty trailer section is this CR LF alone, which the search for a double CR LF below
        // would miss.
        if (rest[0] == '\r' && rest[1] == '\n') {
          state_ = State::end;
          return Step{Status::end, pos + 2, {}, Fault::none};
        }
        std::size_t blank = rest.find("\r\n\r\n");
        if (blank == std::string_view::npos || blank + 4 > kChunkLineLimit) {
          // A section of exactly 4096 bytes, blank line included, still passes.
          if (blank != std::string_view::npos || rest.size() >= kChunkLineLimit)
            return fail(Fault::trailer_too_long, pos);
          if (at_eof) return fail(Fault::trailer_unexpected_eof, pos);
          return Step{Status::need_more, pos, {}, Fault::none};
        }
        if (!parse_header_block(rest.substr(0, blank + 4), trailer_))
          return fail(Fault::trailer_malformed, pos);
        state_ = State::end;
        return Step{Status::end, pos + blank + 4, {}, Fault::none};
      }
      // Bytes after the body are not consumed; they stay with the caller.
      case State::end: return Step{Status::end, pos, {}, Fault::none};
      case State::failed: return Step{Status::error, pos, {}, fault_};
    }
  }
}

}  // namespace http
