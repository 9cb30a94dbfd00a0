/*
 * Checks HTTP dates in both directions: writing a Unix time as fixed-length text, and reading the
 * three accepted forms back into seconds and nanoseconds. The reading tests are tables of texts
 * and expected results that all run through one helper, which also takes the time zone in which
 * abbreviations are looked up. Only the RFC 850 form makes use of that zone; the other two are
 * read as UTC whatever is passed. The last test covers the default zone and needs a process of its
 * own, because the zone is loaded only once.
 */
#include "http/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace http {
namespace {

constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// ---------------------------------------------------------------------------
// Writing

struct FormatCase {
  std::int64_t unix_seconds;
  const char* text;
};

TEST(FormatHttpDate, ExactBytes) {
  // The rows sit on the edges of the calendar. -1 must fall on the last second of 1969, so the
  // split into days has to round down and not towards zero. 2000 is a leap year although it ends a
  // century, while 2100 is not.
  const FormatCase cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {k1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {1718631845, "Mon, 17 Jun 2024 13:44:05 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      // Beyond four-digit years the date is held at the nearer end.
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {std::numeric_limits<std::int64_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219201, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {std::numeric_limits<std::int64_t>::min(), "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    // Guard bytes on both sides catch writes outside the 29 bytes.
    char buf[kHttpDateLength + 2];
    std::memset(buf, '#', sizeof buf);
    // Writing starts at buf + 1, so the text fills positions 1 to 29 and the guards at 0 and 30
    // must remain '#'. This also shows that no terminating NUL is written, which is why the string
    // below is built with an explicit length.
    format_http_date(c.unix_seconds, buf + 1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(buf[kHttpDateLength + 1], '#');
    EXPECT_EQ(std::string(buf + 1, kHttpDateLength), c.text);
  }
}

TEST(FormatHttpDate, RoundTripsThroughParser) {
  // Every weekday, month and leap rule is crossed by stepping a prime number
  // of seconds from 1900 to past 2100.
  const tz::TimeZone utc = tz::TimeZone::utc();
  // One step is 115 days, 17:46:31, so the time of day shifts along with the date, and the loop
  // tries 641 dates. The counter has to be 64 bits wide, as the upper bound does not fit into a
  // signed 32-bit integer.
  for (std::int64_t t = -2208988800; t < 4200000000; t += 9999991) {
    char buf[kHttpDateLength];
    format_http_date(t, buf);
    const std::string text(buf, sizeof buf);
    const auto back = parse_http_date(text, utc);
    // Stops at the first failure, since the lines below dereference the result and one wrong rule
    // would otherwise repeat its message for many dates.
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(back->seconds, t) << text;
    ASSERT_EQ(back->nanos, 0) << text;
  }
}

// ---------------------------------------------------------------------------
// Reading

struct ParseCase {
  const char* text;
  std::optional<std::int64_t> seconds;  // none: unparseable
  // Cases that leave this out still check it: a date without a fraction must give exactly 0.
  std::int32_t nanos = 0;
};

void check_parse(const ParseCase& c, const tz::TimeZone& zone) {
  // The quotes make leading and trailing spaces visible in a failure message, which is all that
  // sets some of the rejected texts apart.
  SCOPED_TRACE(std::string("\"") + c.text + "\"");
  const auto got = parse_http_date(c.text, zone);
  if (!c.seconds) {
    // The streamed part is evaluated only when the check fails, that is, when there is a value, so
    // the dereference does not touch an empty result.
    EXPECT_FALSE(got) << "parsed as " << got->seconds;
    return;
  }
  // Ends only this helper, not the calling test, so the remaining rows of the table still run.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seconds, *c.seconds);
  EXPECT_EQ(got->nanos, c.nanos);
}

TEST(ParseHttpDate, ImfFixdate) {
  // Month and weekday names match in any case, but "GMT" must be in capitals. Runs of spaces are
  // accepted where one space belongs, though not at either end. The hour may have one digit; day,
  // minute and second need two. Fractions follow a point or a comma and are cut, not rounded,
  // after nine digits: .123456789987 gives 123456789 and not 123456790.
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"sun, 06 nov 1994 08:49:37 GMT", k1994},
      {"SUN, 06 NOV 1994 08:49:37 GMT", k1994},
      {"Sun,   06  Nov   1994  08:49:37   GMT", k1994},
      {"Mon, 06 Nov 1994 08:49:37 GMT", k1994},  // weekday not checked against the date
      {"Sun, 06 Nov 1994 8:49:37 GMT", k1994},
      {"Sun, 06 Nov 1994 08:49:37.5 GMT", k1994, 500000000},
      {"Sun, 06 Nov 1994 08:49:37,25 GMT", k1994, 250000000},
      {"Sun, 06 Nov 1994 08:49:37.123456789987 GMT", k1994, 123456789},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 29 Feb 1996 12:00:00 GMT", 825595200},
      {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMTX", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\t", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,\t06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 006 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19940 08:49:37 GMT", std::nullopt},
      {"Sun, 06 November 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 008:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:9:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:7 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08.49.37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37. GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37.x GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:59:60 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1995 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Jan 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"Sun", std::nullopt},
  };
  for (const auto& c : cases) check_parse(c, tz::TimeZone::utc());
}

TEST(ParseHttpDate, Rfc850) {
  // Two-digit years split at 69: 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068. The
  // day is checked after that step, so 29-Feb-00 passes as 2000 and 29-Feb-01 fails as 2001. The
  // weekday must be a full name but need not fit the date. The zone must look like an
  // abbreviation, so "XYZ" is read as UTC while "G.T" is rejected.
  const ParseCase cases[] = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"SUNDAY, 06-nov-94 08:49:37 GMT", k1994},
      {"Monday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sunday,  06-Nov-94   8:49:37  GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 UTC", k1994},
      {"Sunday, 06-Nov-94 08:49:37 XYZ", k1994},  // unknown zones leave UTC
      {"Sunday, 06-Nov-94 08:49:37.75 GMT", k1994, 750000000},
      {"Thursday, 06-Nov-69 08:49:37 GMT", -4806623},
      {"Sunday, 06-Nov-99 08:49:37 GMT", 941878177},
      {"Monday, 06-Nov-00 08:49:37 GMT", 973500577},
      {"Tuesday, 06-Nov-68 08:49:37 GMT", 3119417377},
      {"Sunday, 29-Feb-00 00:00:00 GMT", 951782400},
      {"Sunday, 29-Feb-01 00:00:00 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sundays, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 6-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov 94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 ", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT extra", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 G.T", std::nullopt},
      {"Sunday, 06-Nov-94 25:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) check_parse(c, tz::TimeZone::utc());
}

TEST(ParseHttpDate, Asctime) {
  // The day may have one or two digits here, unlike in the other two forms, but the year needs
  // four. Nothing may follow the year, not even "GMT" or a space.
  const ParseCase cases[] = {
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 6 08:49:37 1994", k1994},
      {"Sun Nov 06 08:49:37 1994", k1994},
      {"sun NOV 6 8:49:37 1994", k1994},
      {"Sun   Nov   6   08:49:37   1994", k1994},
      {"Sun Nov  6 08:49:37.5 1994", k1994, 500000000},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov 006 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 ", std::nullopt},
      {"Sunday Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, Nov  6 08:49:37 1994", std::nullopt},
      {"Sun Nov 31 08:49:37 1994", std::nullopt},
      {"Sun Nov  0 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:60 1994", std::nullopt},
  };
  for (const auto& c : cases) check_parse(c, tz::TimeZone::utc());
}

// 2024-01-15 12:00 and 2024-07-01 12:00 as UTC.
constexpr std::int64_t kJan = 1705320000;
// One instant lies in winter and the other in summer, so that standard and daylight abbreviations
// can each be tried both in and out of season.
constexpr std::int64_t kJul = 1719835200;

TEST(ParseHttpDate, Rfc850ZonesOfTheLocalZone) {
  const tz::TimeZone berlin = tz::TimeZone::load("Europe/Berlin");
  // Berlin is ahead of UTC, so the offset is subtracted: 12:00 CET is 11:00 UTC, or kJan - 3600.
  // CEST in January still counts as two hours, because the abbreviation decides and not the
  // season. Abbreviations match by exact case, so "cet" is unknown and read as UTC.
  const ParseCase berlin_cases[] = {
      {"Monday, 15-Jan-24 12:00:00 CET", kJan - 3600},
      {"Monday, 01-Jul-24 12:00:00 CEST", kJul - 7200},
      // An abbreviation the zone defines but that is not in effect at that date.
      {"Monday, 15-Jan-24 12:00:00 CEST", kJan - 7200},
      {"Monday, 01-Jul-24 12:00:00 CET", kJul - 3600},
      {"Monday, 15-Jan-24 12:00:00 UTC", kJan},
      {"Monday, 15-Jan-24 12:00:00 GMT", kJan},  // Berlin has no GMT
      {"Monday, 15-Jan-24 12:00:00 EST", kJan},
      {"Monday, 15-Jan-24 12:00:00 cet", kJan},
      // Only RFC 850 dates carry zones; the other forms are always UTC.
      {"Mon, 15 Jan 2024 12:00:00 GMT", kJan},
      {"Mon Jan 15 12:00:00 2024", kJan},
  };
  for (const auto& c : berlin_cases) check_parse(c, berlin);

  const tz::TimeZone new_york = tz::TimeZone::load("America/New_York");
  // New York is behind UTC, so the offset is added: 12:00 EST is 17:00 UTC, 18000 seconds later.
  // CET, which worked for Berlin, means nothing in this zone and falls back to UTC.
  const ParseCase new_york_cases[] = {
      {"Monday, 15-Jan-24 12:00:00 EST", kJan + 18000},
      {"Monday, 01-Jul-24 12:00:00 EDT", kJul + 14400},
      {"Monday, 15-Jan-24 12:00:00 CET", kJan},
  };
  for (const auto& c : new_york_cases) check_parse(c, new_york);

  // Moscow time has meant UTC+4 (2011-2014) and UTC+3: the one of that date.
  const tz::TimeZone moscow = tz::TimeZone::load("Europe/Moscow");
  // The same wall time and abbreviation give 08:00 UTC in 2012 and 09:00 UTC in 2020. A single
  // fixed offset for each abbreviation would fail one of the two rows.
  const ParseCase moscow_cases[] = {
      {"Thursday, 01-Mar-12 12:00:00 MSK", 1330588800},
      {"Sunday, 01-Mar-20 12:00:00 MSK", 1583053200},
  };
  for (const auto& c : moscow_cases) check_parse(c, moscow);

  // The UTC zone defines neither abbreviation, so both texts are valid and keep their wall time
  // unchanged.
  const ParseCase utc_cases[] = {
      {"Monday, 15-Jan-24 12:00:00 CET", kJan},
      {"Monday, 15-Jan-24 12:00:00 CEST", kJan},
  };
  for (const auto& c : utc_cases) check_parse(c, tz::TimeZone::utc());
}

// The one-argument form reads zones from the process's zone, which is loaded
// once from TZ; so this runs in a fresh process.
TEST(ParseHttpDateDeathTest, DefaultZoneIsTheProcessZone) {
  // The "threadsafe" style runs the test binary anew for the child instead of only forking, so a
  // zone already loaded by an earlier test is not inherited. In the child, TZ has to be set before
  // the first parse. Exit code 0 means that CET was taken as one hour ahead; a process zone of UTC
  // would give kJan and exit with 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("TZ", "Europe/Berlin", 1);
        const auto t = parse_http_date("Monday, 15-Jan-24 12:00:00 CET");
        std::_Exit(t && t->seconds == kJan - 3600 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace http
