/*
 * Runs chunked bodies through ChunkedDecoder and checks the decoded data, the error, the bytes
 * consumed and the trailer. A helper plays the part of the body reader, calling next() on a
 * sliding window until it reports the end or an error. Each table row is decoded whole, then with
 * one data byte per step, then split at each position, and the outcome must stay the same however
 * the bytes arrive. The last two tests check that a decoder that has failed or finished stays that
 * way.
 */
#include "http/chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "http/guarded_bytes.h"

namespace http {
namespace {

using Status = ChunkedDecoder::Status;

// The total of a whole run, not of one step. Step boundaries leave no mark in it, so runs with
// different splits and data limits can be compared directly.
struct Outcome {
  std::string data;
  std::string error;  // empty when the body reached its end
  // On an error this stops before the refused part: in "5\r\nhelloXY0" it is 3 + 5 = 8, with XY
  // left unread.
  std::size_t consumed = 0;
  std::string trailer;

  bool operator==(const Outcome&) const = default;
};

// Lets GoogleTest print a mismatch readably; the data is cut to 40 bytes, but its full length is
// shown.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "data=\"" << o.data.substr(0, 40) << "\" (" << o.data.size() << " bytes) error=\"" << o.error
            << "\" consumed=" << o.consumed << " trailer=\"" << o.trailer << "\"";
}

// Decodes input the way the body reader does: through a 4096-byte window of
// the bytes received so far, of which the first `arrived` come before the
// rest; each step sees only unconsumed bytes, placed against a guard page.
Outcome decode(std::string_view input, std::size_t arrived, std::size_t max_data) {
  ChunkedDecoder decoder;
  Outcome o;
  std::size_t consumed = 0;
  // The bound turns a decoder that stops making progress into a test failure instead of a hang.
  for (int steps = 0; steps < 100000; ++steps) {
    // The subtraction relies on consumed never passing arrived, which holds as long as a step
    // consumes no more than its window.
    std::size_t window = std::min(arrived - consumed, kChunkLineLimit);
    // The window's end counts as the end of input only when it is also the end of the whole text.
    // For 5000 bytes the first window stops at 4096, so the decoder must not be told that the
    // input is over.
    bool at_eof = arrived == input.size() && consumed + window == input.size();
    // Lives until the end of the iteration, so the switch can still copy step data that may point
    // into it.
    http_test::GuardedBytes in(input.substr(consumed, window));
    ChunkedDecoder::Step step = decoder.next(in.view(), at_eof, max_data);
    EXPECT_LE(step.consumed, window);
    consumed += step.consumed;
    switch (step.status) {
      case Status::data: o.data.append(step.data); break;
      // consumed already includes this step, so the sum below is the window's old end. If bytes
      // beyond it have already arrived, the next round simply moves the window on.
      case Status::need_more:
        // The caller compacts its buffer and reads more.
        if (consumed + (window - step.consumed) < arrived) break;
        // Here the window reached the end of the full input, so at_eof was true and the decoder
        // had to finish or fail; asking for more could never be met.
        if (arrived == input.size()) {
          ADD_FAILURE() << "need_more after the input ended";
          return o;
        }
        // The rest arrives in one piece, so a run has at most one split.
        arrived = input.size();
        break;
      case Status::end:
      case Status::error:
        // Both endings share this path: the rows expect an empty text for the fault of a normal
        // end.
        o.error = ChunkedDecoder::fault_text(step.fault);
        o.consumed = consumed;
        for (const Field& f : decoder.trailer().fields()) o.trailer += f.name + "=" + f.value + ";";
        return o;
    }
  }
  ADD_FAILURE() << "decoder did not finish";
  return o;
}

struct ChunkCase {
  const char* comment;
  std::string input;
  Outcome expect;
};

// Expected consumption of a body that ends exactly where the input does.
constexpr std::size_t kAll = ~std::size_t{0};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(ChunkedDecoder, DecodesBodiesAndRefusesBadOnes) {
  // 2 + 4091 + 2 bytes of line ending make 4095, the longest size line accepted; one more x
  // reaches 4096 and is refused.
  const std::string long_ext = "1;" + repeat('x', 4091);  // with CR LF: 4095 bytes
  const std::string too_long_ext = "1;" + repeat('x', 4092);
  // The trailer limit includes its closing blank line: 3 + 4089 + 2 + 2 = 4096 bytes pass and 4097
  // fail. A refused trailer leaves consumed at 3, just after "0\r\n". For sizes the digit count
  // matters, not the value: seventeen digits are too large even when they spell 5.
  const ChunkCase cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", {"hello", "", kAll, ""}},
      {"several chunks, hex in both cases",
       "3\r\nabc\r\nA\r\n0123456789\r\nb\r\n0123456789x\r\n0\r\n\r\n",
       {"abc0123456789"
        "0123456789x",
        "", kAll, ""}},
      {"extensions ignored", "5;name=value\r\nhello\r\n0;x\r\n\r\n", {"hello", "", kAll, ""}},
      {"extension of any syntax", "5;;\"=\r\nhello\r\n0\r\n\r\n", {"hello", "", kAll, ""}},
      {"size followed by blanks", "5 \t \r\nhello\r\n0\r\n\r\n", {"hello", "", kAll, ""}},
      {"bare LF ends a size line", "5\nhello\r\n0\n\r\n", {"hello", "", kAll, ""}},
      {"empty size line is the last chunk", "\r\n\r\n", {"", "", kAll, ""}},
      {"sixteen digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", {"abc", "", kAll, ""}},
      {"trailer fields", "1\r\na\r\n0\r\nX-A: 1\r\nx-b:2\r\n\r\n", {"a", "", kAll, "X-A=1;X-B=2;"}},
      {"bytes after the body are left alone", "0\r\n\r\nGET", {"", "", 5, ""}},
      {"size line of 4095 bytes", long_ext + "\r\na\r\n0\r\n\r\n", {"a", "", kAll, ""}},
      {"trailer section of 4096 bytes",
       "0\r\nX: " + repeat('a', 4089) + "\r\n\r\n",
       {"", "", kAll, "X=" + repeat('a', 4089) + ";"}},

      {"size preceded by a space", " 5\r\nhello\r\n0\r\n\r\n", {"", std::string(kChunkBadByte), 0, ""}},
      {"blank before an extension", "5 ;x\r\nhello\r\n0\r\n\r\n", {"", std::string(kChunkBadByte), 0, ""}},
      {"size that is not hex", "5g\r\n", {"", std::string(kChunkBadByte), 0, ""}},
      {"seventeen digits",
       "00000000000000005\r\nhello\r\n0\r\n\r\n",
       {"", std::string(kChunkTooLarge), 0, ""}},
      {"data not followed by CR LF", "5\r\nhelloXY0\r\n\r\n", {"hello", std::string(kChunkMalformed), 8, ""}},
      {"data followed by a bare LF", "5\r\nhello\n0\r\n\r\n", {"hello", std::string(kChunkMalformed), 8, ""}},
      {"input ends inside a chunk", "5\r\nhel", {"hel", std::string(kChunkUnexpectedEof), 6, ""}},
      {"largest size, input ends",
       "ffffffffffffffff\r\nab",
       {"ab", std::string(kChunkUnexpectedEof), 20, ""}},
      {"input ends after data", "5\r\nhello\r", {"hello", std::string(kChunkUnexpectedEof), 8, ""}},
      {"input ends inside a size line", "5", {"", std::string(kChunkUnexpectedEof), 0, ""}},
      {"no input at all", "", {"", std::string(kChunkUnexpectedEof), 0, ""}},
      {"size line of 4096 bytes",
       too_long_ext + "\r\na\r\n0\r\n\r\n",
       {"", std::string(kChunkLineTooLong), 0, ""}},
      {"endless size line", repeat('1', 5000), {"", std::string(kChunkLineTooLong), 0, ""}},
      {"input ends before the trailer", "0\r\n", {"", std::string(kTrailerUnexpectedEof), 3, ""}},
      {"input ends one byte into the trailer", "0\r\n\r", {"", std::string(kTrailerUnexpectedEof), 3, ""}},
      {"input ends inside the trailer", "0\r\nX: 1\r\n", {"", std::string(kTrailerUnexpectedEof), 3, ""}},
      {"trailer section of 4097 bytes",
       "0\r\nX: " + repeat('a', 4090) + "\r\n\r\n",
       {"", std::string(kTrailerTooLong), 3, ""}},
      {"endless trailer", "0\r\nX: " + repeat('a', 6000), {"", std::string(kTrailerTooLong), 3, ""}},
      {"trailer line without colon", "0\r\nbad\r\n\r\n", {"", std::string(kTrailerMalformed), 3, ""}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.comment);
    Outcome want = c.expect;
    if (want.consumed == kAll) want.consumed = c.input.size();
    EXPECT_EQ(decode(c.input, c.input.size(), 4096), want);
    // Data now comes out in single bytes, so the decoder must remember its place inside a chunk
    // between calls.
    EXPECT_EQ(decode(c.input, c.input.size(), 1), want) << "one data byte per step";
    // Every split of the input into what arrived first and what came later.
    for (std::size_t k = 0; k < c.input.size(); ++k) {
      // At k = 0 the decoder first sees an empty window that is not the end, and must ask for more
      // rather than fail. The limit of 3 makes "hello" take at least two steps.
      Outcome split = decode(c.input, k, 3);
      if (split != want) {
        ADD_FAILURE() << "split at " << k << ": " << split;
        // One report per row is enough; a long row could otherwise fail at thousands of splits.
        break;
      }
    }
  }
}

TEST(ChunkedDecoder, ErrorsAreFinal) {
  ChunkedDecoder d;
  ChunkedDecoder::Step first = d.next("x\r\n", false, 10);
  ASSERT_EQ(first.status, Status::error);
  // A well-formed body after the failure must not revive the decoder: the first fault is reported
  // again.
  ChunkedDecoder::Step again = d.next("5\r\nhello\r\n0\r\n\r\n", false, 10);
  EXPECT_EQ(again.status, Status::error);
  EXPECT_EQ(again.fault, ChunkedDecoder::Fault::bad_size_byte);
  // done() means the end was reached, so a caller that loops on it alone would not stop after an
  // error.
  EXPECT_FALSE(d.done());
}

TEST(ChunkedDecoder, EndIsFinal) {
  ChunkedDecoder d;
  ChunkedDecoder::Step first = d.next("0\r\n\r\n", false, 10);
  ASSERT_EQ(first.status, Status::end);
  EXPECT_TRUE(d.done());
  ChunkedDecoder::Step again = d.next("5\r\nhello", false, 10);
  EXPECT_EQ(again.status, Status::end);
  // Bytes after the end are not the decoder's to take, even when they look like another chunk.
  EXPECT_EQ(again.consumed, 0u);
}

}  // namespace
}  // namespace http
