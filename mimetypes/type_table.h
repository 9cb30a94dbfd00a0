// The extension type table: content types by file-name extension, from 16
// built-in types completed once, at the first lookup, by the system MIME
// databases.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mimetypes {

// A database loading that stopped at a line over the length limit or at a
// read error; the message names the file and the line or the error.
class LoadFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Two maps (exact extension, lower-cased extension) to content types. The
// first lookup loads the globs files (the first that opens, alone) or else
// every types file that opens; the loading runs once, even after a fault.
class TypeTable {
 public:
  // Takes the database paths in the order they are tried; nothing is read yet.
  TypeTable(std::vector<std::string> globs_files, std::vector<std::string> types_files);
  TypeTable(const TypeTable&) = delete;
  TypeTable& operator=(const TypeTable&) = delete;

  // The content type for ext (".css"), or "" when none is known. The first
  // call loads the databases and throws LoadFault if that loading faulted;
  // callers meanwhile wait for it. Views live as long as the table.
  std::string_view lookup(std::string_view ext);

  // The answer lookup gives once the loading has ended (faulted or not), or
  // none while it has not: never starts the loading nor waits for it.
  std::optional<std::string_view> loaded_lookup(std::string_view ext) const {
    if (!loaded_.load(std::memory_order_acquire)) return std::nullopt;
    return find(ext);
  }

  // How many times the loading has run (at most once).
  std::size_t load_runs() const { return load_runs_.load(); }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Map = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

  void load();
  // The stored type for ext; only once the loading has ended.
  std::string_view find(std::string_view ext) const;
  // Reads one database file line by line into the maps; returns false when it
  // cannot be opened, throws LoadFault on a too-long line or a read error.
  bool read_file(const std::string& path, bool globs);
  void add_globs_line(std::string_view line);
  void add_types_line(std::string_view line);
  // Stores a type, already in its stored form, under ext in both maps,
  // replacing what either held.
  void store_entry(std::string_view ext, std::string stored);

  std::vector<std::string> globs_files_;
  std::vector<std::string> types_files_;
  std::once_flag load_once_;
  // Set once the loading has ended: the maps are complete and never change.
  std::atomic<bool> loaded_{false};
  std::atomic<std::size_t> load_runs_{0};
  Map exact_;  // extension as written
  Map lower_;  // extension lower-cased
};

// The content type for a file-name extension from the process-wide table over
// the system databases, or "" when none is known. Throws LoadFault from the
// one call whose loading faulted; views live for the whole process.
std::string_view type_by_extension(std::string_view ext);

// What type_by_extension answers, once the process-wide table has loaded; none
// before. Never loads nor waits.
std::optional<std::string_view> loaded_type_by_extension(std::string_view ext);

// The process-wide table over the system databases; never destroyed.
TypeTable& system_type_table();

}  // namespace mimetypes
