// Lines of a globs file: "weight:type:*glob[:more...]".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "mimetypes/database_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  const auto entry = mimetypes::parse_globs_line(line);

  const std::size_t first = line.find(':');
  const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
  if (second == std::string_view::npos) {
    FUZZ_CHECK(!entry);  // fewer than three fields
    return 0;
  }
  const std::string_view weight = line.substr(0, first);
  const std::string_view glob = line.substr(second + 1, line.find(':', second + 1) - (second + 1));
  const bool stores = !weight.empty() && weight.front() != '#' && glob.size() >= 2 && glob.front() == '*';
  FUZZ_CHECK(entry.has_value() == stores);
  if (!entry) return 0;

  // Both are views into the line: the type is the second field, the
  // extension the glob without its asterisk.
  FUZZ_CHECK(fuzz::is_inside(entry->type, line) && fuzz::is_inside(entry->extension, line));
  FUZZ_CHECK(entry->type == line.substr(first + 1, second - first - 1));
  FUZZ_CHECK(entry->extension == glob.substr(1));
  FUZZ_CHECK(!entry->extension.empty() && entry->extension.find(':') == std::string_view::npos);
  return 0;
}
