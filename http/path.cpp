/*
 * Cleans paths in one pass from left to right, building the result in a string that ".." cuts
 * back. canonical_path roots its input before cleaning it and then restores a trailing slash,
 * while is_canonical_path only scans and builds no string.
 */
#include "http/path.h"

namespace http {

std::string clean_path(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // dotdot: where ".." can no longer remove an element.
  std::size_t dotdot = out.size();
  std::size_t i = rooted ? 1 : 0;
  const std::size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) {
      i += 2;
      // Cuts back to the slash before the last element: "/a/b" becomes "/a". At the root nothing
      // is left to cut, so ".." is dropped.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // A kept ".." must not be removed by a later one: "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && p[i] != '/') out.push_back(p[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string canonical_path(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted.reserve(p.size() + 1);
    rooted.push_back('/');
    rooted.append(p.data(), p.size());
    p = rooted;
  }
  std::string np = clean_path(p);
  // The root already ends in its slash; a second one would give "//".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

bool is_canonical_path(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Each element runs from after a "/" to the next "/" or the end.
  std::size_t start = 1;
  while (start < p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view element = p.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    // After a trailing slash start equals the size, so the loop ends before seeing an empty
    // element.
    start = end + 1;
  }
  return true;
}

}  // namespace http
