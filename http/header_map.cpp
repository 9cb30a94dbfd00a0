#include "http/header_map.h"

#include <algorithm>

#include "sys/ascii.h"

namespace http {

namespace {

constexpr bool build_token_table(unsigned char c) {
  if (sys::is_alnum(static_cast<char>(c))) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

struct TokenTable {
  bool is[256];
  // A token character in canonical form at a word's start (upper) and
  // inside a word (lower); 0 for a byte that is no token character.
  char upper[256];
  char lower[256];
  constexpr TokenTable() : is(), upper(), lower() {
    for (int c = 0; c < 256; ++c) {
      is[c] = build_token_table(static_cast<unsigned char>(c));
      upper[c] = is[c] ? sys::to_upper(static_cast<char>(c)) : '\0';
      lower[c] = is[c] ? sys::to_lower(static_cast<char>(c)) : '\0';
    }
  }
};
constexpr TokenTable kTokens;

// The canonical form of the token character c; 0 when c is none.
char canonical_char(char c, bool upper) {
  const auto u = static_cast<unsigned char>(c);
  return upper ? kTokens.upper[u] : kTokens.lower[u];
}

// Whether stored is the canonical form of name. One pass that allocates
// nothing and stops at the first byte that fits neither the canonical nor
// the raw form: most names compared differ early. A name stored raw (add_raw)
// is found only by a name whose canonical form it is.
bool matches(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size() || name.empty()) return stored == name;
  bool token = true, canonical_same = true, raw_same = true;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const char want = canonical_char(c, upper);
    token = token && want != '\0';
    canonical_same = canonical_same && stored[i] == want;
    raw_same = raw_same && stored[i] == c;
    if (!canonical_same && !raw_same) return false;
    upper = c == '-';
  }
  return token ? canonical_same : raw_same;
}

}  // namespace

bool is_token_char(unsigned char c) { return kTokens.is[c]; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kTokens.is[c]) return false;
  return true;
}

std::string canonical_name(std::string_view name) {
  std::string out(name.size(), '\0');
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = canonical_char(name[i], upper);
    if (c == '\0') return std::string(name);
    out[i] = c;
    upper = c == '-';
  }
  return out;
}

std::size_t HeaderMap::find(std::string_view name, std::size_t from) const {
  for (std::size_t i = from; i < fields_.size(); ++i) {
    if (matches(fields_[i].name, name)) return i;
  }
  return fields_.size();
}

std::string_view HeaderMap::get(std::string_view name) const {
  std::size_t i = find(name);
  return i < fields_.size() ? std::string_view(fields_[i].value) : std::string_view();
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::size_t i = find(name); i < fields_.size(); i = find(name, i + 1))
    out.emplace_back(fields_[i].value);
  return out;
}

std::size_t HeaderMap::count(std::string_view name) const {
  std::size_t n = 0;
  for (std::size_t i = find(name); i < fields_.size(); i = find(name, i + 1)) ++n;
  return n;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  undeclare(name);
  std::size_t i = find(name);
  if (i == fields_.size()) {
    reserve_first();
    fields_.push_back(Field{canonical_name(name), std::string(value)});
    return;
  }
  fields_[i].value.assign(value);
  auto tail = std::remove_if(fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1, fields_.end(),
                             [&](const Field& f) { return matches(f.name, name); });
  fields_.erase(tail, fields_.end());
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  undeclare(name);
  reserve_first();
  fields_.push_back(Field{canonical_name(name), std::string(value)});
}

void HeaderMap::add_raw(std::string_view name, std::string_view value) {
  reserve_first();
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void HeaderMap::erase(std::string_view name) {
  undeclare(name);
  auto tail =
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return matches(f.name, name); });
  fields_.erase(tail, fields_.end());
}

bool HeaderMap::has(std::string_view name) const {
  if (find(name) < fields_.size()) return true;
  for (const std::string& d : declared_)
    if (matches(d, name)) return true;
  return false;
}

void HeaderMap::declare(std::string_view name) {
  if (!has(name)) declared_.push_back(canonical_name(name));
}

void HeaderMap::undeclare(std::string_view name) {
  if (declared_.empty()) return;
  std::erase_if(declared_, [&](const std::string& d) { return matches(d, name); });
}

}  // namespace http
