// Chunked bodies: the decoder fed the input whole and fed it in two pieces
// must agree on the body bytes, the outcome and the trailer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/chunked.h"

namespace {

struct Outcome {
  std::string body;
  http::ChunkedDecoder::Status status;  // end or error
  http::ChunkedDecoder::Fault fault = http::ChunkedDecoder::Fault::none;
  std::size_t consumed = 0;  // input bytes used up to the end (or the error)
  http::HeaderMap trailer;
};

// Decodes input as a connection would: a buffer that receives the bytes in
// pieces (split at the given offsets), consumed bytes dropped after every
// step, the end of input announced with the last piece.
Outcome decode(std::string_view input, std::size_t split, std::size_t max_data) {
  http::ChunkedDecoder decoder;
  Outcome out;
  std::string buffer;
  std::size_t fed = 0;
  // Each step consumes input, returns data, or waits for the next piece; the
  // bound only catches a decoder that stops making progress.
  const std::size_t step_limit = 2 * input.size() + 16;
  for (std::size_t steps = 0;; ++steps) {
    FUZZ_CHECK(steps <= step_limit);
    const bool at_eof = fed == input.size();
    const auto step = decoder.next(buffer, at_eof, max_data);
    FUZZ_CHECK(step.consumed <= buffer.size());
    if (step.status == http::ChunkedDecoder::Status::data) {
      // The data is a view into the buffer: take it before dropping bytes.
      FUZZ_CHECK(!step.data.empty() && step.data.size() <= max_data);
      FUZZ_CHECK(fuzz::is_inside(step.data, buffer));
      out.body.append(step.data);
    }
    buffer.erase(0, step.consumed);
    out.consumed += step.consumed;
    switch (step.status) {
      case http::ChunkedDecoder::Status::data: break;
      case http::ChunkedDecoder::Status::need_more: {
        FUZZ_CHECK(!at_eof);
        const std::size_t next = fed < split ? split : input.size();
        buffer.append(input.substr(fed, next - fed));
        fed = next;
        break;
      }
      case http::ChunkedDecoder::Status::end:
        FUZZ_CHECK(decoder.done());
        out.status = step.status;
        out.trailer = decoder.trailer();
        return out;
      case http::ChunkedDecoder::Status::error: {
        FUZZ_CHECK(step.fault != http::ChunkedDecoder::Fault::none && !decoder.done());
        FUZZ_CHECK(!http::ChunkedDecoder::fault_text(step.fault).empty());
        // A failed decoder keeps failing the same way.
        const auto again = decoder.next(buffer, at_eof, max_data);
        FUZZ_CHECK(again.status == http::ChunkedDecoder::Status::error && again.fault == step.fault);
        out.status = step.status;
        out.fault = step.fault;
        return out;
      }
    }
  }
}

bool same_fields(const http::HeaderMap& a, const http::HeaderMap& b) {
  if (a.fields().size() != b.fields().size()) return false;
  for (std::size_t i = 0; i < a.fields().size(); ++i)
    if (a.fields()[i].name != b.fields()[i].name || a.fields()[i].value != b.fields()[i].value) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two control bytes: where the input is split, and how many body bytes a
  // step may return at most.
  const std::string_view input = fuzz::as_text(data + 2, size - 2);
  const std::size_t split = (std::size_t{data[0]} * 257) % (input.size() + 1);
  const std::size_t max_data = std::size_t{data[1]} + 1;

  const Outcome whole = decode(input, input.size(), max_data);
  const Outcome pieces = decode(input, split, max_data);
  const Outcome large_reads = decode(input, split, 65536);

  FUZZ_CHECK(whole.status == pieces.status && whole.fault == pieces.fault);
  FUZZ_CHECK(whole.body == pieces.body);
  FUZZ_CHECK(whole.status == large_reads.status && whole.fault == large_reads.fault);
  FUZZ_CHECK(whole.body == large_reads.body);
  if (whole.status == http::ChunkedDecoder::Status::end) {
    FUZZ_CHECK(whole.consumed == pieces.consumed && whole.consumed == large_reads.consumed);
    FUZZ_CHECK(same_fields(whole.trailer, pieces.trailer));
    // The body can never be longer than the bytes that carried it.
    FUZZ_CHECK(whole.body.size() < whole.consumed);
  }
  return 0;
}
