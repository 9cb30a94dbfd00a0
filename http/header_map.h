// Header map: field names in canonical form, each with its values in the
// order of the lines that carried them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// True for the token characters of a field name or method (RFC 7230 tchar).
bool is_token_char(unsigned char c);

// True when the text is non-empty and made of token characters only.
bool is_token(std::string_view s);

// The canonical form of a field name: for a token, the first letter and every
// letter after "-" upper case, the rest lower case; any other name unchanged.
std::string canonical_name(std::string_view name);
// The same written into to (whose room is used again).
void assign_canonical_name(std::string& to, std::string_view name);

// One field line: a canonical name and one value. A name with several values
// appears once per value, in order.
struct Field {
  std::string name;
  std::string value;
};

class HeaderMap {
 public:
  HeaderMap() = default;
  HeaderMap(const HeaderMap&) = default;
  HeaderMap& operator=(const HeaderMap&) = default;
  // A map moved from is empty.
  HeaderMap(HeaderMap&& other) noexcept
      : fields_(std::move(other.fields_)),
        size_(std::exchange(other.size_, 0)),
        declared_(std::move(other.declared_)) {}
  HeaderMap& operator=(HeaderMap&& other) noexcept {
    fields_ = std::move(other.fields_);
    size_ = std::exchange(other.size_, 0);
    declared_ = std::move(other.declared_);
    return *this;
  }

  // First value of the name, or the empty text when absent.
  std::string_view get(std::string_view name) const;
  // All values of the name, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // Calls f with each value of the name, in order, without a list.
  template <class F>
  void each_value(std::string_view name, F f) const {
    for (std::size_t i = find(name); i < size_; i = find(name, i + 1)) f(std::string_view(fields_[i].value));
  }
  // Number of values of the name.
  std::size_t count(std::string_view name) const;
  // Replaces every value of the name by one value.
  void set(std::string_view name, std::string_view value);
  // Appends a value to the name.
  void add(std::string_view name, std::string_view value);
  // Removes the name with all its values.
  void erase(std::string_view name);
  // Whether the name has an entry, even one without values.
  bool has(std::string_view name) const;
  // Creates an entry without values for the name unless it has one (the
  // announced trailer names before their values arrive).
  void declare(std::string_view name);
  // Canonical names of the entries that have no values yet.
  const std::vector<std::string>& declared_names() const { return declared_; }
  // Appends a field whose name is stored exactly as given (no canonical form).
  void add_raw(std::string_view name, std::string_view value);

  bool empty() const { return size_ == 0 && declared_.empty(); }
  // Removes every field. Their strings stay, empty, for the fields set next:
  // a map used again and again (a connection's requests, a loop's replies)
  // stops allocating once it has held its largest header.
  void clear() {
    size_ = 0;
    declared_.clear();
  }
  // The field lines in stored order.
  std::span<const Field> fields() const { return {fields_.data(), size_}; }

 private:
  // Index of the first field whose stored name is the canonical form of name.
  std::size_t find(std::string_view name, std::size_t from = 0) const;
  // A field at the end, with the strings of one used before when there is one.
  Field& append();
  // Drops the fields of the name from index from on.
  void drop_from(std::size_t from, std::string_view name);
  // Drops the name from declared_ (it has values now, or is gone).
  void undeclare(std::string_view name);
  std::vector<Field> fields_;  // [0, size_) in use, the rest kept for their strings
  std::size_t size_ = 0;
  std::vector<std::string> declared_;
};

}  // namespace http
