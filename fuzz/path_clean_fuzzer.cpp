// Path cleaning and the canonical form of request paths, textually.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/path.h"

namespace {

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// Whether small is a subsequence of big (elements compared by value).
bool is_subsequence(const std::vector<std::string_view>& small, const std::vector<std::string_view>& big) {
  std::size_t j = 0;
  for (std::string_view e : big)
    if (j < small.size() && small[j] == e) ++j;
  return j == small.size();
}

void check_clean(std::string_view input, const std::string& out) {
  const bool rooted = !input.empty() && input.front() == '/';
  FUZZ_CHECK(!out.empty());
  FUZZ_CHECK((out.front() == '/') == rooted);
  FUZZ_CHECK(out.find("//") == std::string::npos);
  FUZZ_CHECK(out == "/" || out.back() != '/');
  FUZZ_CHECK(http::clean_path(out) == out);

  const std::vector<std::string_view> parts = elements(out);
  bool past_leading_dotdot = false;
  for (std::string_view e : parts) {
    if (e == ".") FUZZ_CHECK(out == ".");
    if (e == "..") {
      // Nothing climbs above the root; a relative path keeps its leading "..".
      FUZZ_CHECK(!rooted && !past_leading_dotdot);
    } else {
      past_leading_dotdot = true;
    }
  }
  // Cleaning only drops elements, never makes or alters one.
  std::vector<std::string_view> kept;
  for (std::string_view e : parts)
    if (e != "." && e != "..") kept.push_back(e);
  FUZZ_CHECK(is_subsequence(kept, elements(input)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = fuzz::as_text(data, size);

  const std::string cleaned = http::clean_path(path);
  check_clean(path, cleaned);
  const std::string rooted = "/" + std::string(path);
  const std::string cleaned_rooted = http::clean_path(rooted);
  check_clean(rooted, cleaned_rooted);
  // A "." element or doubled slashes anywhere change nothing.
  FUZZ_CHECK(http::clean_path(rooted + "/.") == cleaned_rooted);
  FUZZ_CHECK(http::clean_path("/./" + rooted) == cleaned_rooted);

  // The canonical form: rooted, cleaned, a trailing "/" kept.
  const std::string canonical = http::canonical_path(path);
  FUZZ_CHECK(canonical.starts_with("/"));
  FUZZ_CHECK(http::canonical_path(canonical) == canonical);
  const bool trailing = !path.empty() && path.back() == '/';
  if (cleaned_rooted == "/") {
    FUZZ_CHECK(canonical == "/");
  } else {
    FUZZ_CHECK(canonical == cleaned_rooted + (trailing ? "/" : ""));
  }
  if (path.empty()) FUZZ_CHECK(canonical == "/");
  return 0;
}
