#include "http/head.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "http/status.h"

namespace http {

namespace {

bool is_space_or_line(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A field value as sent: trimmed of spaces, tabs, CR and LF at both ends.
std::string_view trimmed(std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && is_space_or_line(v[b])) ++b;
  while (e > b && is_space_or_line(v[e - 1])) --e;
  return v.substr(b, e - b);
}

// Counts the bytes it is given.
struct Measure {
  std::size_t size = 0;
  void text(std::string_view t) { size += t.size(); }
  // A value whose line breaks become spaces: as long as it is.
  void value(std::string_view v) { size += v.size(); }
};

// Copies the bytes it is given.
struct Fill {
  char* p;
  void text(std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  }
  void value(std::string_view v) {
    char* const start = p;
    text(v);
    // Copied whole, then mended: a value rarely holds a line break.
    if (std::memchr(start, '\r', v.size()) || std::memchr(start, '\n', v.size())) {
      for (char* c = start; c < p; ++c)
        if (*c == '\r' || *c == '\n') *c = ' ';
    }
  }
};

bool omitted(const Head& head, std::string_view name) {
  return std::find(head.omit.begin(), head.omit.end(), name) != head.omit.end();
}

template <class Sink>
void emit(Sink& out, const Head& head, std::span<const Field* const> sorted) {
  out.text(head.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char number[24];
  const std::string_view reason = reason_phrase(head.status);
  if (!reason.empty()) {
    out.text(
        {number, static_cast<std::size_t>(std::to_chars(number, number + 24, head.status).ptr - number)});
    out.text(" ");
    out.text(reason);
  } else {
    // A code the table does not know: "%03d status code %d".
    const int n = std::snprintf(number, sizeof number, "%03d", head.status);
    out.text({number, static_cast<std::size_t>(n)});
    out.text(" status code ");
    out.text(
        {number, static_cast<std::size_t>(std::to_chars(number, number + 24, head.status).ptr - number)});
  }
  if (!head.status_text.empty()) {
    out.text(": ");
    out.text(head.status_text);
  }
  out.text("\r\n");
  for (const Field* field : sorted) {
    out.text(field->name);
    out.text(": ");
    out.value(trimmed(field->value));
    out.text("\r\n");
  }
  for (const AddedField& field : head.added) {
    out.text(field.name);
    out.text(": ");
    out.text(field.value);
    out.text("\r\n");
  }
  out.text("\r\n");
}

}  // namespace

HeadText::HeadText(const Head& head) : head_(head) {
  if (head.fields) {
    // The handler's fields to send, in ascending byte order of their names
    // (values of one name in stored order).
    const std::span<const Field> fields = head.fields->fields();
    if (fields.size() > std::size(small_)) {
      large_.resize(fields.size());
      order_ = large_.data();
    }
    for (const Field& field : fields) {
      if (!is_token(field.name) || omitted(head, field.name)) continue;
      order_[count_++] = &field;
    }
    const auto by_name = [](const Field* a, const Field* b) { return a->name < b->name; };
    if (count_ > std::size(small_)) {
      std::stable_sort(order_, order_ + count_, by_name);
    } else {
      // Insertion sort for the handful of fields a reply usually has:
      // stable, and without the scratch memory of a merge sort.
      for (std::size_t i = 1; i < count_; ++i) {
        const Field* field = order_[i];
        std::size_t j = i;
        for (; j > 0 && by_name(field, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = field;
      }
    }
  }
  Measure m;
  emit(m, head_, {order_, count_});
  size_ = m.size;
}

HeadText::~HeadText() = default;

char* HeadText::write(char* to) const {
  Fill f{to};
  emit(f, head_, {order_, count_});
  return f.p;
}

std::string format_head(const Head& head) {
  const HeadText text(head);
  std::string out(text.size(), '\0');
  text.write(out.data());
  return out;
}

}  // namespace http
