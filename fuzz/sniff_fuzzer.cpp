// The content sniffer: never empty, one of its known types, and blind to
// every byte past the first 512.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mimetypes/sniff.h"

namespace {

// Runs the sniffer on arbitrary bytes and holds its answer against rules worked out separately
// here. The entry point first requires a type listed in kTypes, then sniffs the bare window and a
// longer input with another tail and requires the same answer. Last it rescans the window with the
// two byte predicates to check when the octet-stream fallback may appear. A type newly returned by
// the sniffer has to be added to the table, or the membership check fails.
constexpr std::string_view kTypes[] = {"text/html; charset=utf-8",
                                       "text/xml; charset=utf-8",
                                       "application/pdf",
                                       "application/postscript",
                                       "text/plain; charset=utf-16be",
                                       "text/plain; charset=utf-16le",
                                       "text/plain; charset=utf-8",
                                       "image/x-icon",
                                       "image/bmp",
                                       "image/gif",
                                       "image/webp",
                                       "image/png",
                                       "image/jpeg",
                                       "audio/basic",
                                       "audio/aiff",
                                       "audio/mpeg",
                                       "application/ogg",
                                       "audio/midi",
                                       "video/avi",
                                       "audio/wave",
                                       "video/mp4",
                                       "video/webm",
                                       "application/vnd.ms-fontobject",
                                       "font/ttf",
                                       "font/otf",
                                       "font/collection",
                                       "font/woff",
                                       "font/woff2",
                                       "application/x-gzip",
                                       "application/zip",
                                       "application/x-rar-compressed",
                                       "application/wasm",
                                       "application/octet-stream"};

bool is_known(std::string_view type) {
  for (std::string_view known : kTypes)
    if (type == known) return true;
  return false;
}

// Vertical tab is not in the set: it ends the leading run and counts as a binary byte instead.
bool is_leading_space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bytes that mark binary content for the text rule.
bool is_binary_byte(unsigned char c) {
  // Tab, LF, FF, CR and ESC (0x1B) fall in the gaps between the ranges, and bytes from 0x20 up,
  // 0x7F included, do not count.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::string_view type = mimetypes::sniff(bytes);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(is_known(type));

  // Only the window counts: cutting the input there, or replacing what lies
  // beyond it, changes nothing.
  const std::string_view window = bytes.substr(0, mimetypes::sniff_window);
  FUZZ_CHECK(mimetypes::sniff(window) == type);
  // Shorter inputs are left out: bytes appended to them would land inside the window and could
  // rightly change the type.
  if (window.size() == mimetypes::sniff_window) {
    std::string longer(window);
    longer.append(bytes.rbegin(), bytes.rend());
    // Zero bytes are binary by the rule above, so a text input would change type if the sniffer
    // looked this far.
    longer.append(mimetypes::sniff_window, '\0');
    FUZZ_CHECK(mimetypes::sniff(longer) == type);
  }

  // The text rule is last, so octet-stream is the answer only when a binary
  // byte follows the leading white space within the window.
  std::size_t first = 0;
  while (first < window.size() && is_leading_space(static_cast<unsigned char>(window[first]))) ++first;
  // Stays false for an empty or all-space window, which must therefore not come out as
  // octet-stream.
  bool binary = false;
  for (std::size_t i = first; i < window.size(); ++i)
    binary = binary || is_binary_byte(static_cast<unsigned char>(window[i]));
  // The converse does not hold: a PNG signature contains the binary byte 0x1A and still has a type
  // of its own.
  if (type == "application/octet-stream") FUZZ_CHECK(binary);
  if (!binary) FUZZ_CHECK(type != "application/octet-stream");
  return 0;
}
