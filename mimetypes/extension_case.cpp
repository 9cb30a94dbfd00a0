#include "mimetypes/extension_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "sys/ascii.h"

namespace mimetypes {

namespace {

constexpr char32_t invalid_char = 0xFFFFFFFF;

// Decodes one UTF-8 character at text[i]; sets len to its byte count. A byte
// that starts no valid sequence (overlong, surrogate, truncated) decodes as
// invalid_char with len 1, so callers can copy it through.
char32_t decode_utf8(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return invalid_char;
  }
  if (text.size() - i <= need) return invalid_char;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return invalid_char;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return invalid_char;
  len = need + 1;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The C.UTF-8 locale object, made once and kept for the process, so that the
// mapping never depends on the process's global locale. If the host lacks
// C.UTF-8 it falls back to the "C" locale, which lowers ASCII only; building
// and lookup still agree because both come through here.
locale_t case_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

char32_t lower_char(char32_t c) {
  const locale_t loc = case_locale();
  if (loc == static_cast<locale_t>(nullptr)) {
    return c < 0x80 ? static_cast<char32_t>(sys::to_lower(static_cast<char>(c))) : c;
  }
  const auto lowered = towlower_l(static_cast<wint_t>(c), loc);
  // A mapping outside the Unicode range would not re-encode; keep the original.
  if (lowered > 0x10FFFF || (lowered >= 0xD800 && lowered <= 0xDFFF)) return c;
  return static_cast<char32_t>(lowered);
}

}  // namespace

bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

std::string lower_extension(std::string_view text) {
  if (is_ascii(text)) return sys::to_lower(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t c = decode_utf8(text, i, len);
    if (c == invalid_char) {
      out += text[i];
    } else {
      append_utf8(out, lower_char(c));
    }
    i += len;
  }
  return out;
}

std::size_t white_space_length(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b < 0x80) return 0;
  std::size_t len;
  switch (decode_utf8(text, i, len)) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return len;
    default: return 0;
  }
}

}  // namespace mimetypes
