// Lines of a mime.types file: "type ext ext ... [# comment]", split at
// Unicode white space.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "mimetypes/database_lines.h"
#include "mimetypes/extension_case.h"

namespace {

// Index past the run of white-space characters starting at i.
std::size_t skip_white_space(std::string_view line, std::size_t i) {
  while (i < line.size()) {
    const std::size_t n = mimetypes::white_space_length(line, i);
    if (n == 0) break;
    FUZZ_CHECK(i + n <= line.size());
    i += n;
  }
  return i;
}

// Checks one field: a non-empty view into the line at a field start, with
// no white space in it.
void check_field(std::string_view line, std::string_view field) {
  FUZZ_CHECK(!field.empty() && fuzz::is_inside(field, line));
  const std::size_t at = static_cast<std::size_t>(field.data() - line.data());
  for (std::size_t i = at; i < at + field.size(); ++i)
    FUZZ_CHECK(mimetypes::white_space_length(line, i) == 0);
  // The field ends at white space or at the end of the line.
  FUZZ_CHECK(at + field.size() == line.size() || mimetypes::white_space_length(line, at + field.size()) > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  const auto parsed = mimetypes::parse_types_line(line);

  const std::size_t start = skip_white_space(line, 0);
  if (!parsed) return 0;

  // The type is the first field; each extension follows the previous field
  // after nothing but white space.
  check_field(line, parsed->type);
  FUZZ_CHECK(parsed->type.data() == line.data() + start);
  FUZZ_CHECK(parsed->type.front() != '#');
  std::size_t pos = start + parsed->type.size();
  for (std::string_view ext : parsed->extensions) {
    check_field(line, ext);
    FUZZ_CHECK(ext.front() != '#');
    FUZZ_CHECK(ext.data() == line.data() + skip_white_space(line, pos));
    pos = static_cast<std::size_t>(ext.data() - line.data()) + ext.size();
  }
  // What is left is white space, or a comment field and whatever follows it.
  const std::size_t rest = skip_white_space(line, pos);
  FUZZ_CHECK(rest == line.size() || line[rest] == '#');
  // A line with a type and no field after it stores nothing.
  if (parsed->extensions.empty()) FUZZ_CHECK(rest < line.size());
  return 0;
}
