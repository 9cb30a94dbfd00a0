// Content delivery: the reply for one open file, with its validator, the
// conditional request headers, the content type and byte ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "fileserver/file_look.h"
#include "fileserver/preconditions.h"
#include "http/date.h"
#include "http/header_map.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace fileserver {

// The modification time in whole seconds (fraction dropped) as the
// conditional tests compare it; none for exactly the epoch, which counts as unset.
std::optional<std::int64_t> comparable_mtime(http::Instant mtime);

// The If-Modified-Since test of the request against the modification time.
TestResult test_if_modified_since(const http::Request& req, http::Instant mtime);

// Sends the bodiless 304 reply; headers already set (Last-Modified) stay.
void write_not_modified(http::ResponseWriter& w);

// The extension of a file name: from its last "." on, or empty.
std::string_view name_extension(std::string_view name);

// Writes the complete reply for the entry the look opened: 200 with the
// whole file, 206 for one range or a multipart set, 304, 412, 416, or 500
// when the entry cannot be positioned. name only chooses the content type.
// Throws std::system_error when no multipart boundary can be drawn.
asio::awaitable<void> deliver_content(http::ResponseWriter& w, http::Request& req, std::string_view name,
                                      FileLook& look);

}  // namespace fileserver
