/*
 * Guesses a content type by running the leading bytes of a file through a table of signatures, in
 * table order. sniff cuts the data to the window and makes a second view that starts after leading
 * white space; matches picks the view and the test that a row's kind calls for. The first row that
 * matches gives the result. The plain-text row accepts nearly anything without control bytes, so
 * it has to stay last.
 */
#include "mimetypes/sniff.h"

#include <cstdint>

#include "sys/ascii.h"

namespace mimetypes {

namespace {

using namespace std::string_view_literals;

enum class Kind {
  html_tag,            // tag at the first non-white-space byte, case-folded, then " " or ">"
  prefix,              // exact bytes at offset 0
  prefix_after_space,  // exact bytes at the first non-white-space byte
  masked,              // (byte & mask) == pattern over the whole pattern length
  mp4,                 // an ftyp box naming an mp4 brand
  text,                // no control byte that marks binary content
};

// One table row. The mask is read for masked rows alone and must be as long as the pattern.
// Pattern bits outside the mask must be zero, or the row can't match. In html_tag rows the letters
// must be upper case to match both cases; mp4 and text rows use neither string.
struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

constexpr std::string_view html = "text/html; charset=utf-8";

// Tried in order; the first match decides, so the order settles overlaps
// (a file starting "BM" is a bitmap even if it reads as text).
constexpr Signature signatures[] = {
    {Kind::html_tag, "<!DOCTYPE HTML", {}, html},
    {Kind::html_tag, "<HTML", {}, html},
    {Kind::html_tag, "<HEAD", {}, html},
    {Kind::html_tag, "<SCRIPT", {}, html},
    {Kind::html_tag, "<IFRAME", {}, html},
    {Kind::html_tag, "<H1", {}, html},
    {Kind::html_tag, "<DIV", {}, html},
    {Kind::html_tag, "<FONT", {}, html},
    {Kind::html_tag, "<TABLE", {}, html},
    {Kind::html_tag, "<A", {}, html},
    {Kind::html_tag, "<STYLE", {}, html},
    {Kind::html_tag, "<TITLE", {}, html},
    {Kind::html_tag, "<B", {}, html},
    {Kind::html_tag, "<BODY", {}, html},
    {Kind::html_tag, "<BR", {}, html},
    {Kind::html_tag, "<P", {}, html},
    {Kind::html_tag, "<!--", {}, html},
    {Kind::prefix_after_space, "<?xml", {}, "text/xml; charset=utf-8"},
    {Kind::prefix, "%PDF-", {}, "application/pdf"},
    {Kind::prefix, "%!PS-Adobe-", {}, "application/postscript"},
    {Kind::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {Kind::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {Kind::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {Kind::prefix, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Kind::prefix, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Kind::prefix, "BM", {}, "image/bmp"},
    {Kind::prefix, "GIF87a", {}, "image/gif"},
    {Kind::prefix, "GIF89a", {}, "image/gif"},
    {Kind::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {Kind::prefix, "\x89PNG\r\n\x1A\n", {}, "image/png"},
    {Kind::prefix, "\xFF\xD8\xFF", {}, "image/jpeg"},
    {Kind::prefix, ".snd", {}, "audio/basic"},
    {Kind::masked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {Kind::prefix, "ID3", {}, "audio/mpeg"},
    {Kind::prefix, "OggS\x00"sv, {}, "application/ogg"},
    {Kind::prefix, "MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {Kind::masked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {Kind::masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {Kind::mp4, {}, {}, "video/mp4"},
    {Kind::prefix, "\x1A\x45\xDF\xA3", {}, "video/webm"},
    // Embedded OpenType: only the "LP" magic at offset 34 is tested.
    {Kind::masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {Kind::prefix, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Kind::prefix, "OTTO", {}, "font/otf"},
    {Kind::prefix, "ttcf", {}, "font/collection"},
    {Kind::prefix, "wOFF", {}, "font/woff"},
    {Kind::prefix, "wOF2", {}, "font/woff2"},
    {Kind::prefix, "\x1F\x8B\x08", {}, "application/x-gzip"},
    {Kind::prefix, "PK\x03\x04", {}, "application/zip"},
    {Kind::prefix, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::prefix, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::prefix,
     "\x00"
     "asm"sv,
     {},
     "application/wasm"},
    {Kind::text, {}, {}, "text/plain; charset=utf-8"},
};

// Adding or removing a row stops the build until this count is updated.
static_assert(std::size(signatures) == 52);
// Row 40 is the Embedded OpenType one: 34 ignored bytes plus "LP" make 36. A row inserted above it
// shifts the index.
static_assert(signatures[40].pattern.size() == 36 && signatures[40].mask.size() == 36);

// Vertical tab (0x0B) is left out here and counts as a binary control below.
constexpr bool is_leading_space(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Bytes that mark binary content; tab, LF, FF, CR and ESC are text.
constexpr bool is_binary_control(unsigned char b) {
  // Bytes from 0x7F up pass as text, so no encoding is checked.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool match_html_tag(std::string_view tag, std::string_view data) {
  // One byte past the tag is needed for the terminator, so data that ends right after "<html" does
  // not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    // The tag's letters match in either case.
    const char b = sys::is_upper(tag[i]) ? sys::to_upper(data[i]) : data[i];
    if (b != tag[i]) return false;
  }
  const char after = data[tag.size()];
  // The terminator keeps "<B" from matching "<BODY>" and "<A" from matching "<abbr>". "<br/>"
  // fails too, as "/" is not accepted.
  return after == ' ' || after == '>';
}

bool match_masked(std::string_view pattern, std::string_view mask, std::string_view data) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A zero mask byte lets any data byte through, but the byte must exist: the UTF-8 mark row
    // needs a fourth byte after EF BB BF. The casts keep bytes above 0x7F from turning negative
    // where char is signed.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO base media file: an "ftyp" box, fully inside the window, whose brands
// (major at 8, compatible from 16; 12 is the minor version) include "mp4".
bool match_mp4(std::string_view data) {
  // Room for the box size, the "ftyp" name and the major brand.
  if (data.size() < 12) return false;
  // The size is big-endian: 00 00 00 18 is 24, so brands are tested at 8, 16 and 20.
  const std::uint32_t box_size = (std::uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                                 (std::uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                                 (std::uint32_t{static_cast<unsigned char>(data[2])} << 8) |
                                 std::uint32_t{static_cast<unsigned char>(data[3])};
  // With the box inside the data, the substr calls in the loop can't start past the end, which
  // would throw. A size of 0, 4 or 8 leaves the loop nothing to test and gives false.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t s = 8; s < box_size; s += 4) {
    if (s == 12) continue;
    // Three of the brand's four bytes are compared, so "mp41" and "mp42" both match.
    if (data.substr(s, 3) == "mp4") return true;
  }
  return false;
}

// True for empty input, so an empty file, or one of white space alone, is reported as plain text.
bool match_text(std::string_view data) {
  for (char ch : data) {
    if (is_binary_control(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// Binary signatures have fixed offsets from the start of the file and need the whole window. Tags,
// the XML prolog and text may follow white space; skipping it can't hide a binary control, as the
// two byte sets don't overlap.
bool matches(const Signature& sig, std::string_view window, std::string_view after_space) {
  switch (sig.kind) {
    case Kind::html_tag: return match_html_tag(sig.pattern, after_space);
    case Kind::prefix: return window.starts_with(sig.pattern);
    case Kind::prefix_after_space: return after_space.starts_with(sig.pattern);
    case Kind::masked: return match_masked(sig.pattern, sig.mask, window);
    case Kind::mp4: return match_mp4(window);
    case Kind::text: return match_text(after_space);
  }
  return false;
}

}  // namespace

std::string_view sniff(std::string_view data) {
  // Bytes past the window have no effect: a control byte at offset 600 does not stop a file from
  // being text.
  const std::string_view window = data.substr(0, sniff_window);
  std::size_t first = 0;
  while (first < window.size() && is_leading_space(static_cast<unsigned char>(window[first]))) ++first;
  // When the window is all white space, first equals its size and this is an empty view.
  const std::string_view after_space = window.substr(first);
  for (const auto& sig : signatures) {
    // The type points at a string literal, so it stays valid after data is gone.
    if (matches(sig, window, after_space)) return sig.type;
  }
  // Reached when no signature fits and a binary control byte made the text row fail.
  return "application/octet-stream";
}

}  // namespace mimetypes
