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
  constexpr TokenTable() : is() {
    for (int c = 0; c < 256; ++c) is[c] = build_token_table(static_cast<unsigned char>(c));
  }
};
constexpr TokenTable kTokens;

// Whether stored is the canonical form of name. Computed letter by letter so
// that a lookup allocates nothing; a name stored raw (add_raw) is found only
// by a name whose canonical form it is.
bool matches(std::string_view stored, std::string_view name, bool name_is_token) {
  if (stored.size() != name.size()) return false;
  if (!name_is_token) return stored == name;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    char want = upper ? sys::to_upper(c) : sys::to_lower(c);
    if (stored[i] != want) return false;
    upper = c == '-';
  }
  return true;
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
  std::string out(name);
  if (!is_token(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? sys::to_upper(c) : sys::to_lower(c);
    upper = c == '-';
  }
  return out;
}

std::size_t HeaderMap::find(std::string_view name, std::size_t from) const {
  // Most stored names differ in length; the name is examined only when one
  // does not.
  int token = -1;
  for (std::size_t i = from; i < fields_.size(); ++i) {
    const std::string& stored = fields_[i].name;
    if (stored.size() != name.size()) continue;
    if (token < 0) token = is_token(name) ? 1 : 0;
    if (matches(stored, name, token == 1)) return i;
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
  bool token = is_token(name);
  auto tail = std::remove_if(fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1, fields_.end(),
                             [&](const Field& f) { return matches(f.name, name, token); });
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
  bool token = is_token(name);
  auto tail = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const Field& f) { return matches(f.name, name, token); });
  fields_.erase(tail, fields_.end());
}

bool HeaderMap::has(std::string_view name) const {
  if (find(name) < fields_.size()) return true;
  bool token = is_token(name);
  for (const std::string& d : declared_)
    if (matches(d, name, token)) return true;
  return false;
}

void HeaderMap::declare(std::string_view name) {
  if (!has(name)) declared_.push_back(canonical_name(name));
}

void HeaderMap::undeclare(std::string_view name) {
  if (declared_.empty()) return;
  bool token = is_token(name);
  std::erase_if(declared_, [&](const std::string& d) { return matches(d, name, token); });
}

}  // namespace http
