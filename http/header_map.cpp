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
  std::string out;
  assign_canonical_name(out, name);
  return out;
}

void assign_canonical_name(std::string& to, std::string_view name) {
  to.assign(name);
  bool upper = true;
  for (char& c : to) {
    const char canonical = canonical_char(c, upper);
    if (canonical == '\0') {
      to.assign(name);  // not a token: kept as it came
      return;
    }
    c = canonical;
    upper = c == '-';
  }
}

std::size_t HeaderMap::find(std::string_view name, std::size_t from) const {
  for (std::size_t i = from; i < size_; ++i) {
    if (matches(fields_[i].name, name)) return i;
  }
  return size_;
}

std::string_view HeaderMap::get(std::string_view name) const {
  std::size_t i = find(name);
  return i < size_ ? std::string_view(fields_[i].value) : std::string_view();
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::size_t i = find(name); i < size_; i = find(name, i + 1)) out.emplace_back(fields_[i].value);
  return out;
}

std::size_t HeaderMap::count(std::string_view name) const {
  std::size_t n = 0;
  for (std::size_t i = find(name); i < size_; i = find(name, i + 1)) ++n;
  return n;
}

Field& HeaderMap::append() {
  if (size_ == fields_.size()) {
    // Room for a typical header at the first field, instead of growing one
    // field at a time.
    if (fields_.capacity() == 0) fields_.reserve(8);
    fields_.emplace_back();
  }
  return fields_[size_++];
}

void HeaderMap::drop_from(std::size_t from, std::string_view name) {
  // The kept fields close up in order, copied into the strings before them:
  // every field keeps its strings, with their room, in its place, so that a
  // map used again for the same fields (a connection's requests, whose Host
  // field is dropped) stops allocating after its first use.
  std::size_t kept = from;
  for (std::size_t i = from; i < size_; ++i) {
    if (matches(fields_[i].name, name)) continue;
    if (i != kept) {
      fields_[kept].name.assign(fields_[i].name);
      fields_[kept].value.assign(fields_[i].value);
    }
    ++kept;
  }
  size_ = kept;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  undeclare(name);
  const std::size_t i = find(name);
  if (i == size_) {
    Field& f = append();
    assign_canonical_name(f.name, name);
    f.value.assign(value);
    return;
  }
  fields_[i].value.assign(value);
  drop_from(i + 1, name);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  undeclare(name);
  Field& f = append();
  assign_canonical_name(f.name, name);
  f.value.assign(value);
}

void HeaderMap::add_raw(std::string_view name, std::string_view value) {
  Field& f = append();
  f.name.assign(name);
  f.value.assign(value);
}

void HeaderMap::erase(std::string_view name) {
  undeclare(name);
  drop_from(0, name);
}

bool HeaderMap::has(std::string_view name) const {
  if (find(name) < size_) return true;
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
