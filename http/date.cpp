#include "http/date.h"

#include "sys/ascii.h"

namespace http {

namespace {

constexpr const char* kWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// First and last second of the years that four digits can show.
const std::int64_t kFirstWritable = tz::unix_from_civil(0, 1, 1, 0, 0, 0);
const std::int64_t kLastWritable = tz::unix_from_civil(9999, 12, 31, 23, 59, 59);

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

using sys::is_digit;

}  // namespace

// The fixed form, 29 bytes:
//
//   Sun, 06 Nov 1994 08:49:37 GMT
//   |  | |  |   |    |  |  |  |
//   0  3 5  8   12   17 20 23 26
//
// weekday, ", ", day, " ", month, " ", year, " ", hh:mm:ss, " GMT".
void format_http_date(std::int64_t unix_seconds, char out[kHttpDateLength]) {
  if (unix_seconds < kFirstWritable) unix_seconds = kFirstWritable;
  if (unix_seconds > kLastWritable) unix_seconds = kLastWritable;
  const tz::CivilTime c = tz::civil_from_unix(unix_seconds);
  const std::int64_t days = tz::days_from_civil(c.year, c.month, c.day);
  const int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday

  const char* wd = kWeekdays[weekday];
  out[0] = wd[0];
  out[1] = wd[1];
  out[2] = wd[2];
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, c.day);
  out[7] = ' ';
  const char* mon = kMonths[c.month - 1];
  out[8] = mon[0];
  out[9] = mon[1];
  out[10] = mon[2];
  out[11] = ' ';
  const int year = static_cast<int>(c.year);
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, c.hour);
  out[19] = ':';
  put2(out + 20, c.minute);
  out[22] = ':';
  put2(out + 23, c.second);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

namespace {

// Fields of a date as read, before range checks.
struct Fields {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
};

// A cursor over the date text; each step either consumes what it expects or
// fails and leaves the parse to be abandoned.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ == s_.size(); }

  // Exactly the character.
  bool literal(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // Exactly the characters, case included.
  bool literal(std::string_view text) {
    if (s_.substr(i_, text.size()) != text) return false;
    i_ += text.size();
    return true;
  }

  // One or more spaces.
  bool spaces() {
    if (!literal(' ')) return false;
    while (literal(' ')) {
    }
    return true;
  }

  // Between min and max decimal digits (as many as there are, up to max).
  bool digits(int min, int max, int& value) {
    int n = 0;
    value = 0;
    while (n < max && i_ < s_.size() && is_digit(s_[i_])) {
      value = value * 10 + (s_[i_++] - '0');
      ++n;
    }
    return n >= min;
  }

  // One of the names, compared without regard to ASCII case, using only the
  // first `length` characters of each (0: the whole name). Gives its index.
  bool name(const char* const* names, int count, std::size_t length, int& index) {
    for (int k = 0; k < count; ++k) {
      std::string_view want(names[k]);
      if (length != 0) want = want.substr(0, length);
      if (s_.size() - i_ < want.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < want.size() && same; ++j)
        same = sys::to_lower(s_[i_ + j]) == sys::to_lower(want[j]);
      if (same) {
        i_ += want.size();
        index = k;
        return true;
      }
    }
    return false;
  }

  // hour ":" minute ":" second, with an optional fraction of a second.
  bool time(Fields& f) {
    if (!digits(1, 2, f.hour) || !literal(':') || !digits(2, 2, f.minute) || !literal(':') ||
        !digits(2, 2, f.second))
      return false;
    if (i_ + 1 < s_.size() && (s_[i_] == '.' || s_[i_] == ',') && is_digit(s_[i_ + 1])) {
      ++i_;
      int scale = 100000000;
      while (i_ < s_.size() && is_digit(s_[i_])) {
        f.nanos += (s_[i_++] - '0') * scale;  // digits past nanoseconds are dropped
        scale /= 10;
      }
    }
    return true;
  }

  // The rest of the text as a zone abbreviation: letters, digits, "+" and "-".
  bool zone(std::string_view& out) {
    std::size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      bool ok = sys::is_alnum(c) || c == '+' || c == '-';
      if (!ok) break;
      ++i_;
    }
    out = s_.substr(start, i_ - start);
    return !out.empty();
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool fields_valid(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= tz::days_in_month(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

std::int64_t seconds_of(const Fields& f) {
  return tz::unix_from_civil(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<Instant> parse_imf_fixdate(std::string_view text) {
  Cursor c(text);
  Fields f;
  int weekday, month, year;
  if (!c.name(kWeekdays, 7, 3, weekday) || !c.literal(',') || !c.spaces() || !c.digits(2, 2, f.day) ||
      !c.spaces() || !c.name(kMonths, 12, 3, month) || !c.spaces() || !c.digits(4, 4, year) || !c.spaces() ||
      !c.time(f) || !c.spaces() || !c.literal("GMT") || !c.at_end())
    return std::nullopt;
  f.month = month + 1;
  f.year = year;
  if (!fields_valid(f)) return std::nullopt;
  return Instant{seconds_of(f), f.nanos};
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<Instant> parse_rfc850(std::string_view text, const tz::TimeZone& zone) {
  Cursor c(text);
  Fields f;
  int weekday, month, year;
  std::string_view abbr;
  if (!c.name(kWeekdays, 7, 0, weekday) || !c.literal(',') || !c.spaces() || !c.digits(2, 2, f.day) ||
      !c.literal('-') || !c.name(kMonths, 12, 3, month) || !c.literal('-') || !c.digits(2, 2, year) ||
      !c.spaces() || !c.time(f) || !c.spaces() || !c.zone(abbr) || !c.at_end())
    return std::nullopt;
  f.month = month + 1;
  f.year = year >= 69 ? 1900 + year : 2000 + year;
  if (!fields_valid(f)) return std::nullopt;
  const std::int64_t local = seconds_of(f);
  std::int32_t offset = 0;
  if (abbr != "UTC") offset = zone.offset_of_abbreviation(abbr, local).value_or(0);
  return Instant{local - offset, f.nanos};
}

// Sun Nov  6 08:49:37 1994
std::optional<Instant> parse_asctime(std::string_view text) {
  Cursor c(text);
  Fields f;
  int weekday, month, year;
  if (!c.name(kWeekdays, 7, 3, weekday) || !c.spaces() || !c.name(kMonths, 12, 3, month) || !c.spaces() ||
      !c.digits(1, 2, f.day) || !c.spaces() || !c.time(f) || !c.spaces() || !c.digits(4, 4, year) ||
      !c.at_end())
    return std::nullopt;
  f.month = month + 1;
  f.year = year;
  if (!fields_valid(f)) return std::nullopt;
  return Instant{seconds_of(f), f.nanos};
}

}  // namespace

std::optional<Instant> parse_http_date(std::string_view text, const tz::TimeZone& zone) {
  if (auto t = parse_imf_fixdate(text)) return t;
  if (auto t = parse_rfc850(text, zone)) return t;
  return parse_asctime(text);
}

std::optional<Instant> parse_http_date(std::string_view text) {
  return parse_http_date(text, tz::TimeZone::local());
}

}  // namespace http
