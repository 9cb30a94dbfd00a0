// Chunked request bodies: an incremental decoder over the bytes the caller
// has buffered.
//
//   1a;name=value\r\n    chunk-size line: hexadecimal, extensions ignored
//   <26 data bytes>\r\n  chunk data, then exactly CR LF
//   ...
//   0\r\n                last chunk
//   X-Sum: 3\r\n         trailer section, up to an empty line (optional)
//   \r\n
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/header_map.h"

namespace http {

// The texts of the decoder's faults (ChunkedDecoder::fault_text).
inline constexpr std::string_view kChunkBadByte = "invalid byte in chunk length";
inline constexpr std::string_view kChunkTooLarge = "http chunk length too large";
inline constexpr std::string_view kChunkMalformed = "malformed chunked encoding";
inline constexpr std::string_view kChunkUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kChunkLineTooLong = "header line too long";
inline constexpr std::string_view kTrailerUnexpectedEof = "http: unexpected EOF reading trailer";
inline constexpr std::string_view kTrailerTooLong = "http: suspiciously long trailer after chunked body";
inline constexpr std::string_view kTrailerMalformed = "malformed trailer line";

// A chunk-size line, its LF included, must be shorter than this; so must
// the trailer section.
inline constexpr std::size_t kChunkLineLimit = 4096;

class ChunkedDecoder {
 public:
  enum class Status {
    data,       // `data` holds body bytes (a view into the input)
    need_more,  // more input is needed before anything else can be said
    end,        // the body and its trailer section are complete
    error,      // `fault` says why; every later call repeats it
  };
  // Why a body was refused.
  enum class Fault {
    none,
    bad_size_byte,           // a byte that is no hex digit in a chunk size
    size_too_large,          // more than sixteen hex digits
    malformed,               // chunk data not followed by CR LF
    unexpected_eof,          // the input ended inside a size line or a chunk
    line_too_long,           // a chunk-size line of kChunkLineLimit bytes or more
    trailer_unexpected_eof,  // the input ended inside the trailer section
    trailer_too_long,        // a trailer section of more than kChunkLineLimit bytes
    trailer_malformed,       // a trailer line that is no field
  };
  struct Step {
    Status status;
    std::size_t consumed;  // input bytes used, framing included; drop them whatever the status
    std::string_view data;
    Fault fault;  // none unless status is error
  };

  // The text that describes a fault.
  static std::string_view fault_text(Fault fault);

  // Decodes the next step from `in` (the bytes not consumed yet). With at_eof
  // no more input will come, so an incomplete line or chunk is an error.
  // At most max_data (> 0) body bytes are returned in one step.
  Step next(std::string_view in, bool at_eof, std::size_t max_data);

  // Fields of the trailer section; complete once next() has reported end.
  const HeaderMap& trailer() const { return trailer_; }
  // Whether the body has been decoded to its end.
  bool done() const { return state_ == State::end; }

 private:
  enum class State { size_line, data, data_end, trailer, end, failed };

  Step fail(Fault fault, std::size_t consumed);

  State state_ = State::size_line;
  std::uint64_t remaining_ = 0;  // data bytes left in the current chunk
  Fault fault_ = Fault::none;
  HeaderMap trailer_;
};

}  // namespace http
