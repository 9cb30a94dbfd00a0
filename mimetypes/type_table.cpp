#include "mimetypes/type_table.h"

#include <fcntl.h>

#include <exception>

#include "mimetypes/database_lines.h"
#include "mimetypes/extension_case.h"
#include "mimetypes/media_type.h"
#include "sys/ascii.h"
#include "sys/descriptor.h"
#include "sys/errno_text.h"

namespace mimetypes {

namespace {

struct BuiltinType {
  std::string_view extension;
  std::string_view type;
};

// All keys are lower case, so each goes into both maps unchanged.
constexpr BuiltinType builtin_types[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Extensions up to this length are lowered in a stack buffer, so the common
// lookups allocate nothing.
constexpr std::size_t short_extension = 10;

}  // namespace

TypeTable::TypeTable(std::vector<std::string> globs_files, std::vector<std::string> types_files)
    : globs_files_(std::move(globs_files)), types_files_(std::move(types_files)) {}

std::string_view TypeTable::lookup(std::string_view ext) {
  // A fault must not leave the guard open for a retry, so the loading is
  // caught inside it and re-thrown only by the call that ran it.
  std::exception_ptr fault;
  std::call_once(load_once_, [&] {
    try {
      load();
    } catch (...) {
      fault = std::current_exception();
    }
    loaded_.store(true, std::memory_order_release);
  });
  if (fault) std::rethrow_exception(fault);
  return find(ext);
}

std::string_view TypeTable::find(std::string_view ext) const {
  if (auto exact = exact_.find(ext); exact != exact_.end()) return exact->second;
  if (ext.size() <= short_extension && is_ascii(ext)) {
    char buffer[short_extension];
    auto lower = lower_.find(sys::to_lower_into(ext, buffer));
    return lower == lower_.end() ? std::string_view{} : std::string_view{lower->second};
  }
  auto lower = lower_.find(lower_extension(ext));
  return lower == lower_.end() ? std::string_view{} : std::string_view{lower->second};
}

void TypeTable::load() {
  ++load_runs_;
  exact_.clear();
  lower_.clear();
  for (const auto& builtin : builtin_types) {
    exact_.emplace(builtin.extension, builtin.type);
    lower_.emplace(builtin.extension, builtin.type);
  }
  // The first globs file that opens is the whole database, even when empty.
  for (const auto& path : globs_files_) {
    if (read_file(path, true)) return;
  }
  // Without globs, every types file is read; later lines replace earlier ones.
  for (const auto& path : types_files_) read_file(path, false);
}

bool TypeTable::read_file(const std::string& path, bool globs) {
  sys::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  LineReader reader(file.get());
  std::string_view line;
  while (true) {
    switch (reader.next(line)) {
      case LineReader::Result::line:
        if (globs) {
          add_globs_line(line);
        } else {
          add_types_line(line);
        }
        break;
      case LineReader::Result::end: return true;
      case LineReader::Result::too_long:
        throw LoadFault("mime database " + path + ": line " + std::to_string(reader.line_number()) +
                        " is longer than " + std::to_string(max_line_length) + " bytes");
      case LineReader::Result::read_error:
        throw LoadFault("mime database " + path +
                        ": read error: " + sys::describe_errno(reader.error_number()));
    }
  }
}

void TypeTable::add_globs_line(std::string_view line) {
  const auto entry = parse_globs_line(line);
  // The first entry for an exact extension wins, built-in types included.
  if (!entry || exact_.find(entry->extension) != exact_.end()) return;
  if (auto stored = decide_stored_type(entry->type)) store_entry(entry->extension, std::move(*stored));
}

void TypeTable::add_types_line(std::string_view line) {
  const auto parsed = parse_types_line(line);
  if (!parsed || parsed->extensions.empty()) return;
  // An invalid type stores none of the line's extensions.
  const auto stored = decide_stored_type(parsed->type);
  if (!stored) return;
  std::string ext;
  for (std::string_view field : parsed->extensions) {
    ext.assign(1, '.');
    ext += field;
    store_entry(ext, *stored);
  }
}

void TypeTable::store_entry(std::string_view ext, std::string stored) {
  lower_.insert_or_assign(lower_extension(ext), stored);
  exact_.insert_or_assign(std::string(ext), std::move(stored));
}

TypeTable& system_type_table() {
  // Never destroyed: views handed out must outlive every connection task,
  // including ones still running while the process exits.
  static TypeTable& table = *new TypeTable(
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"});
  return table;
}

std::string_view type_by_extension(std::string_view ext) { return system_type_table().lookup(ext); }

std::optional<std::string_view> loaded_type_by_extension(std::string_view ext) {
  return system_type_table().loaded_lookup(ext);
}

}  // namespace mimetypes
