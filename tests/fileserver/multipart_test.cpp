/*
 * Tests the layout of a multipart/byteranges reply, whose body is a list of pieces: framing text
 * alternating with regions that give a descriptor, an offset and a length. plan_multipart works
 * out the pieces and the total length from numbers alone, and assemble then plays the sender by
 * filling each region from a string. The descriptors 3 and 7 are mere labels, as no file is opened
 * here. The main rule checked is that content_length equals the bytes the pieces give.
 */
#include "fileserver/multipart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace fileserver {
namespace {

// A file whose bytes spell out their own offsets: "0000 0005 0010 ...".
std::string fixture(std::int64_t size) {
  std::string s;
  // Each word is five bytes and starts at the offset it names, so fixture(10) is "0000 0005 ".
  // This holds for sizes up to 10000; from there on a word takes six bytes.
  for (int i = 0; static_cast<std::int64_t>(s.size()) < size; i += 5) {
    char word[16];
    std::snprintf(word, sizeof word, "%04d ", i);
    s += word;
  }
  s.resize(static_cast<std::size_t>(size));
  return s;
}

// The body the pieces make, with regions taken from the content.
std::string assemble(const http::BodyPieces& body, const std::string& content) {
  std::string out;
  std::string scratch;
  for (std::size_t i = 0; i < body.count(); ++i) {
    const http::BodyPiece p = body.piece(i, scratch);
    if (p.is_region()) {
      out += content.substr(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(p.length));
    } else {
      // Copied at once, since the next piece call gets the same scratch.
      out += p.bytes;
    }
  }
  return out;
}

// Piece i as text: its bytes, or "region@offset+length".
std::string describe(const http::BodyPieces& body, std::size_t i) {
  std::string scratch;
  const http::BodyPiece p = body.piece(i, scratch);
  if (!p.is_region()) return std::string(p.bytes);
  // The descriptor number goes in too, so "region7@200+100" shows that the plan handed on the 7 it
  // was given.
  return "region" + std::to_string(p.fd) + "@" + std::to_string(p.offset) + "+" + std::to_string(p.length);
}

const std::string kBoundary(60, 'b');

TEST(PlanMultipart, TwoRangesOfAThousandByteFile) {
  const std::string content = fixture(1000);
  const MultipartPlan plan =
      plan_multipart(7, {{0, 100}, {200, 100}}, 1000, "text/plain; charset=utf-8", kBoundary);

  EXPECT_EQ(plan.content_type, "multipart/byteranges; boundary=" + kBoundary);
  EXPECT_EQ(plan.content_length, 551);
  const std::string expected = "--" + kBoundary +
                               "\r\n"
                               "Content-Range: bytes 0-99/1000\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n" +
                               content.substr(0, 100) + "\r\n--" + kBoundary +
                               "\r\n"
                               "Content-Range: bytes 200-299/1000\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n" +
                               content.substr(200, 100) + "\r\n--" + kBoundary + "--\r\n";
  EXPECT_EQ(assemble(plan, content), expected);
  EXPECT_EQ(expected.size(), 551u);

  // Framing first, regions of the file between, closing last: 139 + 100 +
  // 144 + 100 + 68.
  ASSERT_EQ(plan.count(), 5u);
  // The second framing is five bytes longer than this one: two for the line break that ends the
  // first part's data, and three because "200-299" is longer than "0-99".
  EXPECT_EQ(describe(plan, 0).size(), 139u);
  EXPECT_EQ(describe(plan, 1), "region7@0+100");
  EXPECT_EQ(describe(plan, 2).size(), 144u);
  EXPECT_EQ(describe(plan, 3), "region7@200+100");
  EXPECT_EQ(describe(plan, 4), "\r\n--" + kBoundary + "--\r\n");
}

struct PlanCase {
  std::vector<ByteRange> ranges;
  std::int64_t size;
  const char* type;
};

// The announced length always equals the bytes the pieces produce.
TEST(PlanMultipart, LengthMatchesAssembledBody) {
  // The ranges repeat, overlap and run out of order, so they can add up to more than the file: the
  // second case asks for 1 + 1000 + 5 = 1006 bytes of a 1000-byte file.
  const PlanCase cases[] = {
      {{{0, 1}, {0, 1}}, 1000, "text/plain; charset=utf-8"},
      {{{999, 1}, {0, 1000}, {5, 5}}, 1000, "application/octet-stream"},
      {{{0, 3}, {7, 3}}, 10, "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string content = fixture(c.size);
    const MultipartPlan plan = plan_multipart(3, c.ranges, c.size, c.type, make_boundary());
    const std::string body = assemble(plan, content);
    EXPECT_EQ(plan.content_length, static_cast<std::int64_t>(body.size()));
  }
}

TEST(PlanMultipart, LengthOfHugeFileWithoutContent) {
  // 2^40 bytes do not fit in 32 bits and are too many to assemble, so the length is checked as the
  // file's size plus the three framing pieces. The two halves cover the file once, the first
  // ending at 2^39 - 1.
  const std::int64_t size = std::int64_t{1} << 40;
  const MultipartPlan plan = plan_multipart(3, {{0, size / 2}, {size / 2, size / 2}}, size, "x/y", kBoundary);
  const std::string first = describe(plan, 0);
  EXPECT_NE(first.find("Content-Range: bytes 0-549755813887/1099511627776\r\n"), std::string::npos);
  EXPECT_EQ(plan.content_length, size + static_cast<std::int64_t>(first.size() + describe(plan, 2).size() +
                                                                  describe(plan, 4).size()));
}

TEST(MakeBoundary, SixtyLowercaseHexDigitsFreshEachTime) {
  const std::string a = make_boundary();
  const std::string b = make_boundary();
  ASSERT_EQ(a.size(), 60u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_NE(a, b);  // 240 random bits: equal only if the source is broken
}

}  // namespace
}  // namespace fileserver
