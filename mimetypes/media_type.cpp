/*
 * Parses a media type into a lower-case type and a sorted parameter map, and writes such a value
 * back as text. The parser works by consuming: the helpers take a view by reference and cut off
 * what they have read, so the calls must follow the order of the grammar. Parameters with "*" in
 * their name are set aside during the scan and merged once they have all been seen.
 * decide_stored_type joins both directions, formatting only when it has to add a charset.
 */
#include "mimetypes/media_type.h"

#include <cstddef>
#include <set>

#include "mimetypes/extension_case.h"
#include "sys/ascii.h"

namespace mimetypes {

namespace {

constexpr std::string_view separators = "()<>@,;:\\\"/[]?=";

bool is_separator(char ch) { return separators.find(ch) != std::string_view::npos; }

// "*", "'" and "%" are not separators and count as token characters, which lets names such as
// "title*0*" be read as one token.
bool is_token_char(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return b >= 0x21 && b <= 0x7E && !is_separator(ch);
}

void skip_white_space(std::string_view& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = white_space_length(text, i);
    if (len == 0) break;
    i += len;
  }
  text.remove_prefix(i);
}

// Returns an empty view and leaves text as it was when the first byte is no token character;
// parse_media_type treats that as malformed wherever a token is required.
std::string_view consume_token(std::string_view& text) {
  std::size_t i = 0;
  while (i < text.size() && is_token_char(text[i])) ++i;
  const std::string_view token = text.substr(0, i);
  text.remove_prefix(i);
  return token;
}

// Takes a quoted string (text begins with '"'); a backslash before a separator
// stands for the separator. CR, LF or a missing closing quote is malformed.
std::optional<std::string> consume_quoted(std::string_view& text) {
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (ch == '\r' || ch == '\n') return std::nullopt;
    // A backslash before any other byte is kept as data: "C:\dir" keeps its backslash, while an
    // escaped quote yields the bare quote and does not end the string.
    if (ch == '\\' && i + 1 < text.size() && is_separator(text[i + 1])) {
      value += text[++i];
      continue;
    }
    value += ch;
  }
  return std::nullopt;
}

// Turns each %XX into one byte and copies the rest, so "a%20b" gives "a b". One bad escape rejects
// the whole text. The decoded bytes are not checked against any charset.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;  // needs two hex digits
    const int hi = sys::hex_value(text[i + 1]);
    const int lo = sys::hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Decodes an extended value "charset'language'percent-text"; values in a
// charset other than us-ascii or utf-8 are dropped (nullopt).
std::optional<std::string> decode_extended(std::string_view text) {
  // In "utf-8'en'a%20b" the quotes are at 5 and 8, so the charset is "utf-8", the language "en" is
  // dropped and the value is "a b".
  const std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = sys::to_lower(text.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percent_decode(text.substr(second + 1));
}

// Merges the starred parameters (name*, name*0, name*0*, name*1, ...) of one
// base name into a single value; nullopt when they give none.
std::optional<std::string> merge_extended(const std::string& base,
                                          const std::map<std::string, std::string>& starred) {
  // The unnumbered form wins over numbered pieces, even when it cannot be decoded.
  if (auto whole = starred.find(base + "*"); whole != starred.end()) {
    return decode_extended(whole->second);
  }
  std::string value;
  bool any = false;
  // Continuations are numbered from 0 without gaps; the first missing number
  // ends the value.
  for (std::size_t n = 0; n < starred.size(); ++n) {
    const std::string key = base + "*" + std::to_string(n);
    if (auto plain = starred.find(key); plain != starred.end()) {
      value += plain->second;
    } else if (auto encoded = starred.find(key + "*"); encoded != starred.end()) {
      // Just piece 0 carries the charset and language prefix; later starred pieces are plain
      // percent text. title*0*=utf-8''a%20 with title*1=b merges to "a b".
      auto piece = n == 0 ? decode_extended(encoded->second) : percent_decode(encoded->second);
      if (!piece) return std::nullopt;
      value += *piece;
    } else {
      break;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

}  // namespace

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (!is_token_char(ch)) return false;
  }
  return true;
}

std::optional<MediaType> parse_media_type(std::string_view text) {
  const std::size_t semicolon = text.find(';');
  std::string_view head = text.substr(0, semicolon);
  // The semicolon stays at the front of rest because the loop below expects one before each
  // parameter.
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon);

  MediaType media;
  skip_white_space(head);
  const std::string_view major = consume_token(head);
  if (major.empty()) return std::nullopt;
  std::string_view minor;
  if (!head.empty() && head.front() == '/') {
    head.remove_prefix(1);
    minor = consume_token(head);
    if (minor.empty()) return std::nullopt;
  }
  skip_white_space(head);
  // Leftover text after the type is an error, as in "text/plain x".
  if (!head.empty()) return std::nullopt;
  media.type = sys::to_lower(major);
  if (!minor.empty()) {
    media.type += '/';
    media.type += sys::to_lower(minor);
  }

  std::map<std::string, std::string> starred;
  while (true) {
    skip_white_space(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    skip_white_space(rest);
    if (rest.empty()) break;  // one trailing ";"
    const std::string name = sys::to_lower(consume_token(rest));
    if (name.empty()) return std::nullopt;
    skip_white_space(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    skip_white_space(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = consume_quoted(rest);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = consume_token(rest);
      if (value.empty()) return std::nullopt;
    }
    auto& into = name.find('*') == std::string::npos ? media.params : starred;
    // Names are already lower-cased, so "a=1; A=2" counts as a repeat and fails the whole parse.
    if (!into.emplace(name, std::move(value)).second) return std::nullopt;
  }

  // A set, because title*0 and title*1 share the base "title" and must be merged once.
  std::set<std::string> bases;
  for (const auto& [name, value] : starred) bases.insert(name.substr(0, name.find('*')));
  for (const auto& base : bases) {
    // A name that begins with "*" has no base to store a value under.
    if (base.empty()) continue;
    // A merged value replaces a plain parameter of the same name; when the merge gives none, the
    // plain one stays.
    if (auto merged = merge_extended(base, starred)) media.params[base] = std::move(*merged);
  }
  return media;
}

std::string format_media_type(const MediaType& media) {
  std::string out = sys::to_lower(media.type);
  for (const auto& [name, value] : media.params) {
    out += "; ";
    out += sys::to_lower(name);
    bool needs_encoding = false;
    for (char ch : value) {
      const auto b = static_cast<unsigned char>(ch);
      // Bytes from 0x80 up are either part of a character above 0x7E or not
      // valid UTF-8 at all; both call for the encoded form.
      if ((b < 0x20 && b != '\t') || b >= 0x7F) needs_encoding = true;
    }
    if (needs_encoding) {
      out += "*=utf-8''";
      for (char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        // The space, "*", "'", "%" and the separators are encoded too, since they have a meaning
        // of their own in or around an extended value. The bytes C3 A9 come out as "%C3%A9".
        if (b <= 0x20 || b >= 0x7F || ch == '*' || ch == '\'' || ch == '%' || is_separator(ch)) {
          out += '%';
          out += sys::kUpperHexDigits[b >> 4];
          out += sys::kUpperHexDigits[b & 0x0F];
        } else {
          out += ch;
        }
      }
    } else if (is_token(value)) {
      out += '=';
      out += value;
    } else {
      // An empty value is no token, so it lands here and is written as a pair of quotes.
      out += "=\"";
      for (char ch : value) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
    }
  }
  return out;
}

std::optional<std::string> decide_stored_type(std::string_view text) {
  auto media = parse_media_type(text);
  if (!media) return std::nullopt;
  // The test reads the original text, not the lower-cased type, so "Text/plain" is returned byte
  // for byte.
  if (text.starts_with("text/")) {
    auto charset = media->params.find("charset");
    if (charset == media->params.end() || charset->second.empty()) {
      // "text/html" is stored as "text/html; charset=utf-8"; an empty charset is treated like a
      // missing one.
      media->params["charset"] = "utf-8";
      return format_media_type(*media);
    }
  }
  return std::string(text);
}

}  // namespace mimetypes
