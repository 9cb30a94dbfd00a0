/*
 * Pins the content type that sniff gives for the first bytes of some data. One table feeds one
 * parameterized test, with small builders for inputs that need bytes at exact offsets, and a
 * separate test covers the 512-byte window. Inputs that match no signature fall back to plain text
 * or, when a binary control byte lies inside the window, to application/octet-stream. Many rows
 * come in near pairs, one that matches and one that just misses, and the near miss shows which
 * rule decided.
 */
#include "mimetypes/sniff.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace mimetypes {
namespace {

using namespace std::string_literals;

// data is a std::string because it may hold zero bytes. A literal with a zero in the middle needs
// the s suffix, or the string would end at that zero.
struct SniffCase {
  const char* name;
  std::string data;
  std::string_view want;
};

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

// A box of the given size whose "ftyp" header names brand at offset brand_at.
std::string mp4_box(unsigned size, std::size_t brand_at, std::size_t length) {
  // length has to be at least 8 to hold the size and "ftyp", and brand_at + 3 must not pass it, or
  // the brand would lengthen the box.
  std::string box(length, 'x');
  // The size goes in big-endian, one byte at a time: 24 becomes 0, 0, 0, 24. It is independent of
  // length, so a box can claim 28 bytes while only 24 are present.
  box[0] = static_cast<char>(size >> 24);
  box[1] = static_cast<char>(size >> 16);
  box[2] = static_cast<char>(size >> 8);
  box[3] = static_cast<char>(size);
  box.replace(4, 4, "ftyp");
  box.replace(brand_at, 3, "mp4");
  return box;
}

// 34 filler bytes, then "LP", as an embedded OpenType header has them.
std::string font_object(std::size_t length) {
  std::string data(length, '\x01');
  // The magic takes bytes 34 and 35, so 36 is the shortest length that holds it. At 35 the data
  // stays pure filler, and \x01 makes the fallback binary.
  if (length >= 36) data.replace(34, 2, "LP");
  return data;
}

// Some rows fix the order of the checks: \xEF\xBB\xBF\x01 holds a binary byte, yet the mark wins.
// In the MP4 rows the size decides: with size 20 a brand at 20 lies outside the box, with size 24
// it lies inside.
const SniffCase sniff_cases[] = {
    // Text and white space.
    {"empty", "", text},
    {"only white space", "  \n\n \r\t\f", text},
    {"plain words", "hello, world\n", text},
    {"escape and delete and high bytes are text", "a\x1b[0m\x7f\xc3\xa9", text},
    {"vertical tab is binary", "abc\vdef", binary},
    {"zero byte after text", "abc\0def"s, binary},
    {"each binary control", "ab\x1f", binary},
    {"zero beyond the window", std::string(600, 'a').replace(599, 1, 1, '\0'), text},
    {"zero at the window's last byte", std::string(600, 'a').replace(511, 1, 1, '\0'), binary},

    // HTML tags.
    {"doctype with space", "<!DOCTYPE HTML>\n<html>", html},
    {"doctype lower case", "<!doctype html>", html},
    {"lower-case tag after two spaces", "  <html>", html},
    {"tag after vertical tab", "\v<html>", binary},
    {"tag ending the window", "<HTML", text},
    {"tag followed by space", "<HTML lang=en>", html},
    {"tag followed by letter", "<HTMLX>", text},
    {"h1 heading", "<h1>Title</h1>", html},
    {"h2 heading", "<h2>Title</h2>", text},
    {"anchor", "<a href=x>", html},
    {"bold", "<b>x</b>", html},
    {"br", "<BR>", html},
    {"paragraph", "<p>x", html},
    {"comment with space", "<!-- note -->", html},
    {"comment then letter", "<!--note-->", text},
    {"comment beats xml after it", "<!-- x --><?xml version=\"1.0\"?>", html},
    {"tag with tab after it", "<html\t>", text},

    // Prefixes.
    {"xml after white space", "\r\n <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml upper case", "<?XML version=\"1.0\"?>", text},
    {"pdf", "%PDF-1.7\n", "application/pdf"},
    {"pdf after a space", " %PDF-1.7\n", text},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"bitmap letters", "BM is also text", "image/bmp"},
    {"gif87a", "GIF87a\x01\x00", "image/gif"},
    {"gif89a", "GIF89a\x01\x00", "image/gif"},
    {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
    {"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
    {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
    {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
    {"sun audio", ".snd\0\0\0\x18"s, "audio/basic"},
    {"id3", "ID3\x04", "audio/mpeg"},
    {"ogg", "OggS\0\2"s, "application/ogg"},
    {"ogg without zero", "OggS\1\2"s, binary},
    {"midi", "MThd\0\0\0\6\0\1"s, "audio/midi"},
    {"webm", "\x1a\x45\xdf\xa3\x9f", "video/webm"},
    {"ttf", "\0\1\0\0\0\x10"s, "font/ttf"},
    {"otf", "OTTO\0\x10"s, "font/otf"},
    {"collection", "ttcf\0\1"s, "font/collection"},
    {"woff", "wOFF\0\1"s, "font/woff"},
    {"woff2", "wOF2\0\1"s, "font/woff2"},
    {"gzip", "\x1f\x8b\x08\0"s, "application/x-gzip"},
    {"zip", "PK\3\4\x14\0"s, "application/zip"},
    {"rar 4", "Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
    {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},

    // Masked rows need their whole length.
    {"utf-16be mark and two bytes", "\xfe\xff\0a"s, "text/plain; charset=utf-16be"},
    {"utf-16be mark alone", "\xfe\xff", text},
    {"utf-16le mark and two bytes",
     "\xff\xfe"
     "a\0"s,
     "text/plain; charset=utf-16le"},
    {"utf-8 mark then binary byte", "\xef\xbb\xbf\x01"s, "text/plain; charset=utf-8"},
    {"utf-8 mark alone", "\xef\xbb\xbf", text},
    {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
    {"webp cut short", "RIFF\x10\0\0\0WEBPV"s, binary},
    {"aiff",
     "FORM\0\0\0\x20"
     "AIFFCOMM"s,
     "audio/aiff"},
    {"avi",
     "RIFF\0\0\0\x20"
     "AVI LIST"s,
     "video/avi"},
    {"wave", "RIFF\0\0\0\x20WAVEfmt "s, "audio/wave"},
    {"font object of 36 bytes", font_object(36), "application/vnd.ms-fontobject"},
    {"font object of 35 bytes", font_object(35), binary},
    {"font object without magic", std::string(36, '\x01'), binary},

    // MP4 boxes.
    {"mp4 brand at 16", mp4_box(24, 16, 24), "video/mp4"},
    {"mp4 major brand at 8", mp4_box(16, 8, 16), "video/mp4"},
    {"mp4 only at 12", mp4_box(24, 12, 24), binary},
    {"mp4 box larger than window", mp4_box(28, 16, 24), binary},
    {"mp4 box not a multiple of 4", mp4_box(22, 16, 24), binary},
    {"mp4 brand at the box's end", mp4_box(24, 20, 24), "video/mp4"},
    {"mp4 brand past the box", mp4_box(20, 20, 24), binary},
};

void PrintTo(const SniffCase& c, std::ostream* os) {
  *os << c.name << ": " << testing::PrintToString(c.data);
}

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, GivesTheFirstMatchingSignature) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(sniff(c.data), c.want);
}

INSTANTIATE_TEST_SUITE_P(Signatures, SniffTest, testing::ValuesIn(sniff_cases),
                         [](const testing::TestParamInfo<SniffCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and requires them to be unique, so "rar 4" becomes rar_4. Two
                           // rows whose names differ only in punctuation would collide.
                           std::string name;
                           for (char ch : std::string_view(info.param.name)) {
                             // The cast matters because std::isalnum is undefined for a negative
                             // char.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// Bytes past the window cannot change the answer, whatever they hold.
TEST(SniffWindow, IgnoresBytesAfterTheWindow) {
  // Fills indexes 0 to 511, so each tail starts at 512. Inside the window the zero byte alone
  // would turn the answer to binary.
  const std::string head(512, 'a');
  for (const std::string& tail : {"\0"s, "<html>"s, "\x01\x02\x03"s}) {
    EXPECT_EQ(sniff(head + tail), text);
  }
  // An HTML tag whose terminating byte falls just past the window is cut off.
  EXPECT_EQ(sniff(std::string(507, ' ') + "<HTML>"), text);
  // With 506 spaces the tag name ends at index 510 and > is index 511, the last byte seen; one
  // more space moves > to 512.
  EXPECT_EQ(sniff(std::string(506, ' ') + "<HTML>"), html);
}

}  // namespace
}  // namespace mimetypes
