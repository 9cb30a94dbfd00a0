#include "tz/time_zone.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "sys/ascii.h"
#include "sys/descriptor.h"
#include "sys/io.h"

namespace tz {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Zone files are a few KiB; anything much larger is not one.
constexpr std::size_t kMaxZoneFileSize = 1 << 20;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// a + b, held at the int64 limits instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

// Weekday (0 = Sunday) of a day counted from 1970-01-01, a Thursday.
int weekday_of_days(std::int64_t days) { return static_cast<int>(days - floor_div(days + 4, 7) * 7 + 4); }

}  // namespace

// ---------------------------------------------------------------------------
// Calendar arithmetic (proleptic Gregorian, 400-year eras).

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;  // [0, 399]
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  return era * 146097 + doe - 719468;
}

std::int64_t unix_from_civil(std::int64_t year, int month, int day, int hour, int minute, int second) {
  // Carry months outside 1-12 into the year so callers may step across years.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  year += floor_div(m0, 12);
  m0 -= floor_div(m0, 12) * 12;
  const std::int64_t days = days_from_civil(year, static_cast<int>(m0) + 1, 1) + day - 1;
  return days * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 +
         static_cast<std::int64_t>(minute) * 60 + second;
}

CivilTime civil_from_unix(std::int64_t unix_seconds) {
  const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  // Not unix_seconds - days * 86400: that product overflows near the int64 minimum.
  std::int64_t secs = unix_seconds % kSecondsPerDay;
  if (secs < 0) secs += kSecondsPerDay;
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// ---------------------------------------------------------------------------
// Zone data.

namespace {

// One local time type of a zone: its offset and abbreviation.
struct LocalType {
  std::int32_t offset = 0;
  bool is_dst = false;
  std::string abbreviation;
};

// The date part of a daylight-saving rule: "Jn", "n" or "Mm.w.d".
struct RuleDate {
  enum class Kind { julian_no_leap, julian_zero, month_week_day } kind = Kind::month_week_day;
  int day = 0;               // Jn: 1-365; n: 0-365; Mm.w.d: weekday 0-6
  int week = 0;              // 1-5, 5 meaning the last
  int month = 0;             // 1-12
  std::int32_t time = 7200;  // local seconds after midnight; may be negative or past 24h
};

// The rule that follows the last transition of a zone file, from its footer.
struct Footer {
  LocalType standard;
  LocalType daylight;
  bool has_daylight = false;
  RuleDate start, end;
};

}  // namespace

struct TimeZone::Data {
  std::vector<std::int64_t> transitions;  // ascending
  std::vector<std::uint8_t> type_index;   // type in effect from each transition on
  std::vector<LocalType> types;           // never empty
  std::optional<Footer> footer;
};

namespace {

// ---- POSIX TZ rule strings (the zone file footer) ----

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  std::optional<Footer> parse() {
    Footer f;
    if (!name(f.standard.abbreviation)) return std::nullopt;
    auto std_offset = offset();
    if (!std_offset) return std::nullopt;
    // POSIX offsets count hours west of Greenwich; ours count seconds east.
    f.standard.offset = -*std_offset;
    if (done()) return f;
    if (!name(f.daylight.abbreviation)) return std::nullopt;
    f.has_daylight = true;
    f.daylight.is_dst = true;
    f.daylight.offset = f.standard.offset + 3600;
    if (!done() && peek() != ',') {
      auto dst_offset = offset();
      if (!dst_offset) return std::nullopt;
      f.daylight.offset = -*dst_offset;
    }
    if (done()) {
      // No rule given: the customary United States dates.
      f.start = RuleDate{RuleDate::Kind::month_week_day, 0, 2, 3, 7200};
      f.end = RuleDate{RuleDate::Kind::month_week_day, 0, 1, 11, 7200};
      return f;
    }
    if (!take(',') || !rule_date(f.start) || !take(',') || !rule_date(f.end) || !done()) return std::nullopt;
    return f;
  }

 private:
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // An abbreviation: three or more letters, or anything but ">" in angle brackets.
  bool name(std::string& out) {
    std::size_t start = i_;
    if (take('<')) {
      while (!done() && peek() != '>') ++i_;
      if (done()) return false;
      out.assign(s_.substr(start + 1, i_ - start - 1));
      ++i_;
    } else {
      while (sys::is_alpha(peek())) ++i_;
      out.assign(s_.substr(start, i_ - start));
    }
    return out.size() >= 3;
  }

  std::optional<int> number(int max_digits) {
    if (!sys::is_digit(peek())) return std::nullopt;
    int v = 0;
    for (int n = 0; n < max_digits && sys::is_digit(peek()); ++n) v = v * 10 + (s_[i_++] - '0');
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds; hours up to 167 as zone files may use.
  std::optional<std::int32_t> offset() {
    int sign = 1;
    if (take('-')) sign = -1;
    else take('+');
    auto h = number(3);
    if (!h || *h > 167) return std::nullopt;
    std::int32_t secs = *h * 3600;
    if (take(':')) {
      auto m = number(2);
      if (!m || *m > 59) return std::nullopt;
      secs += *m * 60;
      if (take(':')) {
        auto s = number(2);
        if (!s || *s > 59) return std::nullopt;
        secs += *s;
      }
    }
    return sign * secs;
  }

  bool rule_date(RuleDate& r) {
    if (take('J')) {
      auto n = number(3);
      if (!n || *n < 1 || *n > 365) return false;
      r.kind = RuleDate::Kind::julian_no_leap;
      r.day = *n;
    } else if (take('M')) {
      auto m = number(2);
      if (!m || *m < 1 || *m > 12 || !take('.')) return false;
      auto w = number(1);
      if (!w || *w < 1 || *w > 5 || !take('.')) return false;
      auto d = number(1);
      if (!d || *d > 6) return false;
      r.kind = RuleDate::Kind::month_week_day;
      r.month = *m;
      r.week = *w;
      r.day = *d;
    } else {
      auto n = number(3);
      if (!n || *n > 365) return false;
      r.kind = RuleDate::Kind::julian_zero;
      r.day = *n;
    }
    r.time = 7200;
    if (take('/')) {
      auto t = offset();
      if (!t) return false;
      r.time = *t;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Local seconds (civil time taken as UTC) at which the rule date falls in the year.
std::int64_t rule_local_seconds(const RuleDate& r, std::int64_t year) {
  std::int64_t days;
  switch (r.kind) {
    case RuleDate::Kind::julian_no_leap:
      // February 29 is never counted, so day 60 is always March 1.
      days = days_from_civil(year, 1, 1) + r.day - 1 + (is_leap_year(year) && r.day >= 60 ? 1 : 0);
      break;
    case RuleDate::Kind::julian_zero: days = days_from_civil(year, 1, 1) + r.day; break;
    case RuleDate::Kind::month_week_day:
    default: {
      const std::int64_t first = days_from_civil(year, r.month, 1);
      const int delta = (r.day - weekday_of_days(first) + 7) % 7;
      int mday = 1 + delta + (r.week - 1) * 7;
      while (mday > days_in_month(year, r.month)) mday -= 7;
      days = first + mday - 1;
      break;
    }
  }
  return days * kSecondsPerDay + r.time;
}

// The type the footer rule puts in effect at the instant.
const LocalType& footer_type_at(const Footer& f, std::int64_t t) {
  if (!f.has_daylight) return f.standard;
  // Rule dates are computed in seconds; keep years far inside the int64 range
  // (some 18 billion years either way, long past any meaningful rule).
  constexpr std::int64_t kRuleLimit = std::int64_t{1} << 59;
  t = std::clamp(t, -kRuleLimit, kRuleLimit);
  const std::int64_t year = civil_from_unix(t + f.standard.offset).year;
  const std::int64_t start = rule_local_seconds(f.start, year) - f.standard.offset;
  const std::int64_t end = rule_local_seconds(f.end, year) - f.daylight.offset;
  const bool dst = start < end ? (t >= start && t < end)    // northern: summer inside the year
                               : !(t >= end && t < start);  // southern: summer spans new year
  return dst ? f.daylight : f.standard;
}

// ---- TZif files ----

class ByteReader {
 public:
  explicit ByteReader(std::string_view s) : s_(s) {}
  bool has(std::size_t n) const { return s_.size() - i_ >= n; }
  std::size_t position() const { return i_; }
  std::string_view rest() const { return s_.substr(i_); }
  void skip(std::size_t n) { i_ += n; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(s_[i_++]);
    return v;
  }
  std::int64_t i64() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | static_cast<unsigned char>(s_[i_++]);
    return static_cast<std::int64_t>(v);
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(s_[i_++]); }
  std::string_view bytes(std::size_t n) {
    std::string_view out = s_.substr(i_, n);
    i_ += n;
    return out;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

struct TzifHeader {
  char version;
  std::uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;

  // Size of the data block that follows, with times of time_size bytes.
  std::uint64_t data_size(std::uint64_t time_size) const {
    return std::uint64_t{timecnt} * time_size + timecnt + std::uint64_t{typecnt} * 6 + charcnt +
           std::uint64_t{leapcnt} * (time_size + 4) + isstdcnt + isutcnt;
  }
};

std::optional<TzifHeader> read_header(ByteReader& r) {
  if (!r.has(44) || r.bytes(4) != "TZif") return std::nullopt;
  TzifHeader h{};
  h.version = static_cast<char>(r.u8());
  r.skip(15);
  h.isutcnt = r.u32();
  h.isstdcnt = r.u32();
  h.leapcnt = r.u32();
  h.timecnt = r.u32();
  h.typecnt = r.u32();
  h.charcnt = r.u32();
  return h;
}

// Reads one data block; leap-second records and the standard/UT indicators
// are skipped (instants are taken as POSIX seconds throughout).
bool read_block(ByteReader& r, const TzifHeader& h, int time_size, TimeZone::Data& z) {
  // Type indices are bytes, so at most 256 types; at least one is required.
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0) return false;
  if (!r.has(h.data_size(static_cast<std::uint64_t>(time_size)))) return false;
  z.transitions.resize(h.timecnt);
  for (auto& t : z.transitions) t = time_size == 8 ? r.i64() : static_cast<std::int32_t>(r.u32());
  if (!std::is_sorted(z.transitions.begin(), z.transitions.end())) return false;
  z.type_index.resize(h.timecnt);
  for (auto& i : z.type_index) {
    i = r.u8();
    if (i >= h.typecnt) return false;
  }
  struct Raw {
    std::int32_t offset;
    bool is_dst;
    std::uint8_t abbr;
  };
  std::vector<Raw> raw(h.typecnt);
  for (auto& t : raw) {
    t.offset = static_cast<std::int32_t>(r.u32());
    t.is_dst = r.u8() != 0;
    t.abbr = r.u8();
    if (t.abbr >= h.charcnt) return false;
  }
  std::string_view chars = r.bytes(h.charcnt);
  z.types.clear();
  for (const auto& t : raw) {
    std::string_view a = chars.substr(t.abbr);
    a = a.substr(0, a.find('\0'));
    z.types.push_back(LocalType{t.offset, t.is_dst, std::string(a)});
  }
  r.skip(static_cast<std::size_t>(std::uint64_t{h.leapcnt} * static_cast<std::uint64_t>(time_size + 4)) +
         h.isstdcnt + h.isutcnt);
  return true;
}

std::shared_ptr<const TimeZone::Data> utc_data() {
  static const auto data = [] {
    auto d = std::make_shared<TimeZone::Data>();
    d->types.push_back(LocalType{0, false, "UTC"});
    return std::shared_ptr<const TimeZone::Data>(std::move(d));
  }();
  return data;
}

// Contents of a regular file of reasonable size; none otherwise. O_NONBLOCK
// keeps a TZ that names a pipe from hanging the process.
std::optional<std::string> read_small_file(const char* path) {
  sys::Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxZoneFileSize)
    return std::nullopt;
  std::string buf(static_cast<std::size_t>(st.st_size), '\0');
  if (sys::read_at(file.get(), buf, 0).count != buf.size()) return std::nullopt;
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// TimeZone.

std::optional<TimeZone> TimeZone::parse(std::string_view tzif) {
  ByteReader r(tzif);
  auto h = read_header(r);
  if (!h) return std::nullopt;
  auto z = std::make_shared<Data>();
  if (h->version < '2') {
    if (!read_block(r, *h, 4, *z)) return std::nullopt;
    return TimeZone(std::move(z));
  }
  // Version 2 and later repeat the data with 64-bit times; skip the first copy.
  if (!r.has(h->data_size(4))) return std::nullopt;
  r.skip(static_cast<std::size_t>(h->data_size(4)));
  auto h2 = read_header(r);
  if (!h2 || !read_block(r, *h2, 8, *z)) return std::nullopt;
  // Footer: "\n" rule "\n". An unusable rule leaves the last type in force.
  std::string_view rest = r.rest();
  if (rest.size() >= 2 && rest[0] == '\n') {
    std::size_t close = rest.find('\n', 1);
    if (close != std::string_view::npos && close > 1)
      z->footer = RuleParser(rest.substr(1, close - 1)).parse();
  }
  return TimeZone(std::move(z));
}

std::optional<TimeZone> TimeZone::load_file(const char* path) {
  auto bytes = read_small_file(path);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

TimeZone TimeZone::utc() { return TimeZone(utc_data()); }

TimeZone TimeZone::load(const char* tz_value) {
  std::optional<TimeZone> zone;
  if (tz_value == nullptr) {
    zone = load_file("/etc/localtime");
  } else {
    std::string_view name(tz_value);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (!name.empty()) {
      std::string path = name.front() == '/' ? std::string(name) : "/usr/share/zoneinfo/" + std::string(name);
      zone = load_file(path.c_str());
    }
  }
  return zone ? std::move(*zone) : utc();
}

const TimeZone& TimeZone::local() {
  static const TimeZone zone = load(std::getenv("TZ"));
  return zone;
}

namespace {

// The type in effect at the instant.
const LocalType& type_at(const TimeZone::Data& z, std::int64_t t) {
  const auto& tr = z.transitions;
  if (tr.empty()) return z.footer ? footer_type_at(*z.footer, t) : z.types[0];
  if (t < tr.front()) return z.types[0];
  if (t >= tr.back() && z.footer) return footer_type_at(*z.footer, t);
  auto it = std::upper_bound(tr.begin(), tr.end(), t);
  return z.types[z.type_index[static_cast<std::size_t>(it - tr.begin()) - 1]];
}

}  // namespace

std::int32_t TimeZone::offset_at(std::int64_t unix_seconds) const {
  return type_at(*data_, unix_seconds).offset;
}

CivilTime TimeZone::to_local(std::int64_t unix_seconds) const {
  return civil_from_unix(saturating_add(unix_seconds, offset_at(unix_seconds)));
}

std::optional<std::int32_t> TimeZone::offset_of_abbreviation(std::string_view abbr,
                                                             std::int64_t unix_seconds) const {
  const Data& z = *data_;
  const LocalType& now = type_at(z, unix_seconds);
  if (now.abbreviation == abbr) return now.offset;

  // Otherwise the period nearest in time during which the abbreviation was in use.
  std::optional<std::int32_t> best;
  std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
  auto consider = [&](const LocalType& type, std::int64_t lo, std::int64_t hi) {
    if (type.abbreviation != abbr) return;
    std::uint64_t d = 0;  // unsigned: the span between far instants exceeds int64
    if (unix_seconds < lo) d = static_cast<std::uint64_t>(lo) - static_cast<std::uint64_t>(unix_seconds);
    else if (unix_seconds >= hi)
      d = static_cast<std::uint64_t>(unix_seconds) - static_cast<std::uint64_t>(hi) + 1;
    if (d < best_distance) {
      best_distance = d;
      best = type.offset;
    }
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto& tr = z.transitions;
  const std::size_t n = tr.size();
  if (n == 0 && !z.footer) {
    consider(z.types[0], kMin, kMax);
  } else {
    if (n > 0) consider(z.types[0], kMin, tr[0]);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t hi = i + 1 < n ? tr[i + 1] : (z.footer ? tr[i] + 1 : kMax);
      consider(z.types[z.type_index[i]], tr[i], hi);
    }
    if (z.footer) {
      const std::int64_t lo = n > 0 ? tr[n - 1] : kMin;
      consider(z.footer->standard, lo, kMax);
      if (z.footer->has_daylight) consider(z.footer->daylight, lo, kMax);
    }
  }
  return best;
}

}  // namespace tz
