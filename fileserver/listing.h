// The directory listing: a minimal HTML page with one link per entry, for a
// directory that has no index page.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "fileserver/file_look.h"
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

// Reads every entry of the open directory dirfd from its start, whatever
// its position and whoever else reads it: through a descriptor of its own,
// or, for a directory that may be read but not searched (which cannot be
// opened again through itself), through dirfd rewound, holding position for
// the whole read. May wait: on a blocking thread.
DirectoryRead read_whole_directory(int dirfd, std::string_view path, std::mutex& position);

// Writes the listing of the look's open directory (status 200, HTML), or the
// 500 "Error reading directory" reply and a log line when its entries cannot
// be read. Headers already set (Last-Modified) stay on either reply. The
// entries are read on a blocking thread of the directory's file system.
asio::awaitable<void> list_directory(http::ResponseWriter& w, http::Request& req, FileLook& directory);

}  // namespace fileserver
