// The directory listing: a minimal HTML page with one link per entry, for a
// directory that has no index page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"

namespace fileserver {

// One entry of a directory: its name as stored and whether it is itself a
// directory (symbolic links are not followed).
struct DirectoryEntry {
  std::string name;
  bool is_directory = false;
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// The entries of a directory, or the message of the failure that stopped
// reading them.
struct DirectoryRead {
  std::vector<DirectoryEntry> entries;
  std::string error;  // empty on success
};

// Reads every entry of the open directory dirfd, from its current position
// to the end, leaving out "." and "..", in the order the file system gives.
// path is the directory's file-system path, used in failure messages.
DirectoryRead read_directory(int dirfd, std::string_view path);

// Orders entries by name, byte by byte.
void sort_entries(std::vector<DirectoryEntry>& entries);

// Appends the listing line of one entry: <a href="TARGET">TEXT</a> and a line feed.
void append_listing_line(std::string& out, const DirectoryEntry& entry);

// Writes the listing of the open directory dirfd (status 200, HTML), or the
// 500 "Error reading directory" reply and a log line when its entries cannot
// be read. Headers already set (Last-Modified) stay on either reply.
asio::awaitable<void> list_directory(http::ResponseWriter& w, http::Request& req, int dirfd,
                                     std::string_view path);

}  // namespace fileserver
