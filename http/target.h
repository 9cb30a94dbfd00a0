// Request-target parsing: checks the target of a request line and keeps what
// later layers read of it, the decoded path and the raw query.
#pragma once

#include <string>
#include <string_view>

namespace http {

struct Request;

// Parses the target into the target fields of out (path, raw_query), which
// it resets first. A scheme and authority are checked, not kept.
// With connect_authority the whole target is read as host[:port] (the
// authority form of CONNECT), optionally followed by a path and a query.
// Returns false when the target is malformed.
bool parse_target(std::string_view target, bool connect_authority, Request& out);

// Whether the received path text is exactly the standard escaping of the
// decoded path (escape_path of escape.h: ASCII letters, digits and
// - . _ ~ $ & + , / : ; = @ as they are, every other byte as %XX in upper
// case); then the raw path need not be kept. Compares without building it.
bool is_standard_escaping(std::string_view decoded, std::string_view received);

// Percent-decodes text into out; false when a "%" is not followed by two
// hexadecimal digits.
bool unescape_percent(std::string_view text, std::string& out);

}  // namespace http
