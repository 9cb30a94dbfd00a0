// Media types as the system databases write them: parsing with parameters
// (quoted strings, RFC 2231 extended values and continuations), re-formatting,
// and the form in which a database type is stored in the type table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mimetypes {

struct MediaType {
  std::string type;                           // lower case: "type/subtype" or "type"
  std::map<std::string, std::string> params;  // lower-case names, values decoded
};

// Whether text is a token: one or more bytes 0x21-0x7E, none a separator.
bool is_token(std::string_view text);

// Parses "type/subtype; name=value; ..."; nullopt when the type or any
// parameter is malformed or a parameter name repeats.
std::optional<MediaType> parse_media_type(std::string_view text);

// Writes the media type lower-cased, then "; name=value" per parameter in name
// order, quoting or percent-encoding values that are no token.
std::string format_media_type(const MediaType& media);

// The type text a database line's type is stored as: a "text/" type without a
// charset is re-formatted with charset=utf-8, any other valid type is kept byte
// for byte; nullopt when the text is no valid media type.
std::optional<std::string> decide_stored_type(std::string_view text);

}  // namespace mimetypes
