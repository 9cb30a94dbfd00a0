// HTTP dates: the fixed form written for any instant parses back to it, and
// any date text that parses re-formats to a date of the same second.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/date.h"
#include "sys/ascii.h"
#include "tz/time_zone.h"

namespace {

// The instant in the fixed form, as text.
std::string fixed_date(std::int64_t t) {
  char text[http::kHttpDateLength];
  http::format_http_date(t, text);
  return {text, sizeof text};
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: what four year digits can show.
constexpr std::int64_t kFirst = -62167219200;
constexpr std::int64_t kLast = 253402300799;

constexpr const char* kDays[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

using sys::is_digit;

// "Sun, 06 Nov 1994 08:49:37 GMT" with the weekday of the instant.
void check_fixed_form(const std::string& s, std::int64_t t) {
  FUZZ_CHECK(s.size() == http::kHttpDateLength);
  std::int64_t days = t / 86400;
  if (t % 86400 < 0) --days;
  FUZZ_CHECK(s.compare(0, 3, kDays[((days % 7) + 7) % 7]) == 0);
  FUZZ_CHECK(s.compare(3, 2, ", ") == 0 && s[7] == ' ' && s[11] == ' ' && s[16] == ' ');
  FUZZ_CHECK(s[19] == ':' && s[22] == ':' && s.compare(25, 4, " GMT") == 0);
  FUZZ_CHECK(std::string_view(kMonths).find(s.substr(8, 3)) % 3 == 0);
  for (int i : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24}) FUZZ_CHECK(is_digit(s[i]));
}

const tz::TimeZone& zone_with_abbreviations() {
  static const tz::TimeZone zone =
      tz::TimeZone::load_file("/usr/share/zoneinfo/America/New_York").value_or(tz::TimeZone::utc());
  return zone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // An instant taken from the input: written, then read back.
  if (size >= 8) {
    std::int64_t raw;
    std::memcpy(&raw, data, 8);
    const std::int64_t span = kLast - kFirst + 1;
    const std::int64_t inside = kFirst + static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) %
                                                                   static_cast<std::uint64_t>(span));
    for (std::int64_t t : {inside, raw}) {
      const std::int64_t held = t < kFirst ? kFirst : t > kLast ? kLast : t;
      const std::string s = fixed_date(t);
      check_fixed_form(s, held);
      const auto back = http::parse_http_date(s, tz::TimeZone::utc());
      FUZZ_CHECK(back && back->seconds == held && back->nanos == 0);
    }
  }

  // The input as a date text.
  const auto utc = http::parse_http_date(text, tz::TimeZone::utc());
  const auto zoned = http::parse_http_date(text, zone_with_abbreviations());
  FUZZ_CHECK(utc.has_value() == zoned.has_value());
  if (!utc) return 0;
  FUZZ_CHECK(utc->nanos >= 0 && utc->nanos < 1000000000);
  FUZZ_CHECK(zoned->nanos == utc->nanos);
  // A zone abbreviation moves the instant by less than a day, nothing else.
  const std::int64_t shift = zoned->seconds - utc->seconds;
  FUZZ_CHECK(shift > -86400 && shift < 86400);
  FUZZ_CHECK(utc->seconds >= kFirst - 86400 && utc->seconds <= kLast + 86400);

  // A date already in the fixed layout is read field for field: written
  // again it is the same text, but for the weekday and the case of the month.
  if (text.size() == http::kHttpDateLength && text[3] == ',' && text[4] == ' ' && text[7] == ' ' &&
      text[11] == ' ' && text[16] == ' ' && text[17] != ' ' && text[19] == ':' && text[22] == ':' &&
      text[25] == ' ') {
    std::string again = fixed_date(utc->seconds);
    std::string expected(text);
    for (std::size_t i = 8; i < 11; ++i) expected[i] = again[i];
    FUZZ_CHECK(again.compare(5, std::string::npos, expected, 5, std::string::npos) == 0);
    FUZZ_CHECK(sys::equals_ignoring_case(text.substr(8, 3), again.substr(8, 3)));
  }

  for (const auto& parsed : {*utc, *zoned}) {
    if (parsed.seconds < kFirst || parsed.seconds > kLast) continue;
    const std::string s = fixed_date(parsed.seconds);
    check_fixed_form(s, parsed.seconds);
    const auto again = http::parse_http_date(s, tz::TimeZone::utc());
    FUZZ_CHECK(again && again->seconds == parsed.seconds && again->nanos == 0);
  }
  return 0;
}
