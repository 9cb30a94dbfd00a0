/*
 * Tests the time zone library in two layers: pure calendar arithmetic, then offsets, local times
 * and abbreviations looked up through TimeZone objects. Zones come either from the system's
 * database, so it must be installed under /usr/share/zoneinfo, or from byte strings that the
 * helpers near the end assemble and pass to TimeZone::parse. Those helpers build a header and a
 * data block separately, and the counts given to one must match the vectors given to the other.
 * Most tests are tables of cases with a trace label, so a failure names its row. The process-wide
 * zone is tested in child processes, because it is loaded once and then stays fixed.
 */
#include "tz/time_zone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace tz {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// ---------------------------------------------------------------------------
// Calendar arithmetic

struct CivilCase {
  std::int64_t unix_seconds;
  CivilTime civil;
};

// Each row is checked in both directions. The row for -1 needs rounding towards minus infinity: it
// is day -1 with 86399 seconds left over, hence 23:59:59 on the day before the epoch. Year 0
// exists and is followed downwards by year -1.
TEST(CivilTime, KnownInstants) {
  const CivilCase cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {784111777, {1994, 11, 6, 8, 49, 37}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {4107542400, {2100, 3, 1, 0, 0, 0}},
      {253402300799, {9999, 12, 31, 23, 59, 59}},
      {-62167219200, {0, 1, 1, 0, 0, 0}},
      {-62167219201, {-1, 12, 31, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    const CivilTime got = civil_from_unix(c.unix_seconds);
    EXPECT_EQ(got.year, c.civil.year);
    EXPECT_EQ(got.month, c.civil.month);
    EXPECT_EQ(got.day, c.civil.day);
    EXPECT_EQ(got.hour, c.civil.hour);
    EXPECT_EQ(got.minute, c.civil.minute);
    EXPECT_EQ(got.second, c.civil.second);
    EXPECT_EQ(unix_from_civil(c.civil.year, c.civil.month, c.civil.day, c.civil.hour, c.civil.minute,
                              c.civil.second),
              c.unix_seconds);
  }
}

// Walks day by day across four centuries around the epoch (leap rules for
// 1900, 2000 and 2100 included) and checks each day against a plain counter.
TEST(CivilTime, AgreesWithDayByDayCalendar) {
  std::int64_t year = 1800;
  int month = 1, day = 1;
  const std::int64_t first = days_from_civil(1800, 1, 1);
  // 400 Gregorian years hold 400 * 365 + 97 = 146097 days, so the walk ends on 2199-12-31.
  for (std::int64_t d = first; d < first + 146097; ++d) {
    // One second before noon. For days before 1970 the sum is negative, which checks that the time
    // of day still comes out positive: day -1 gives -43201, whose remainder is shifted up by 86400
    // to 43199.
    const CivilTime c = civil_from_unix(d * 86400 + 43199);
    // ASSERT stops at the first wrong day; an EXPECT would repeat the failure for the days that
    // follow.
    ASSERT_TRUE(c.year == year && c.month == month && c.day == day && c.hour == 11 && c.minute == 59 &&
                c.second == 59)
        << "day " << d << " expected " << year << "-" << month << "-" << day << " got " << c.year << "-"
        << c.month << "-" << c.day;
    ASSERT_EQ(days_from_civil(year, month, day), d);
    // The counter relies on days_in_month, which the next test checks against fixed values.
    if (++day > days_in_month(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
}

TEST(CivilTime, LeapYearsAndMonthLengths) {
  struct Case {
    std::int64_t year;
    bool leap;
  };
  for (const Case& c : {Case{1900, false}, Case{1996, true}, Case{2000, true}, Case{2023, false},
                        Case{2024, true}, Case{2100, false}, Case{0, true}}) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(is_leap_year(c.year), c.leap);
    EXPECT_EQ(days_in_month(c.year, 2), c.leap ? 29 : 28);
  }
  EXPECT_EQ(days_in_month(2023, 4), 30);
  EXPECT_EQ(days_in_month(2023, 12), 31);
}

// Months are carried into the year by floor division on month - 1. Month 13 gives 12, so one year
// on and January; month 0 gives -1, so one year back and December. Days are simply added to the
// first of the month: February 1 plus 29 days is March 1 in 2024.
TEST(CivilTime, OutOfRangeFieldsCarry) {
  EXPECT_EQ(unix_from_civil(2023, 13, 1, 0, 0, 0), unix_from_civil(2024, 1, 1, 0, 0, 0));
  EXPECT_EQ(unix_from_civil(2024, 0, 1, 0, 0, 0), unix_from_civil(2023, 12, 1, 0, 0, 0));
  EXPECT_EQ(unix_from_civil(2024, 2, 30, 0, 0, 0), unix_from_civil(2024, 3, 1, 0, 0, 0));
}

TEST(CivilTime, ExtremeInstantsDoNotOverflow) {
  // Only checks that the arithmetic stays defined (the sanitizer build traps
  // overflow) and yields a valid civil time.
  for (std::int64_t t : {kMin, kMin + 1, kMax - 1, kMax}) {
    const CivilTime c = civil_from_unix(t);
    EXPECT_GE(c.month, 1);
    EXPECT_LE(c.month, 12);
    EXPECT_GE(c.day, 1);
    EXPECT_LE(c.day, 31);
    EXPECT_LE(c.hour, 23);
  }
  // 2^63 seconds is about 292 billion years, so the year needs a 64-bit field.
  EXPECT_GT(civil_from_unix(kMax).year, 292000000000);
  EXPECT_LT(civil_from_unix(kMin).year, -292000000000);
}

// ---------------------------------------------------------------------------
// Zone files from the system's time zone database

TimeZone zone(const char* name) { return TimeZone::load(name); }

struct OffsetCase {
  const char* zone;
  std::int64_t unix_seconds;
  // Seconds east of Greenwich, so New York is negative.
  std::int32_t offset;
  const char* note;
};

// Pairs one second apart pin the boundary: the new offset applies from the transition instant
// itself. In Sydney the rule's start falls later in the year than its end, so daylight time is
// whatever lies outside the span from end to start.
TEST(TimeZone, OffsetsFromTransitionsAndFooterRule) {
  const OffsetCase cases[] = {
      {"Europe/Berlin", 1705316400, 3600, "2024-01-15 winter"},
      {"Europe/Berlin", 1719835200, 7200, "2024-07-01 summer"},
      {"Europe/Berlin", 1711846800 - 1, 3600, "second before 2024 spring transition"},
      {"Europe/Berlin", 1711846800, 7200, "2024 spring transition"},
      {"Europe/Berlin", 1729990800 - 1, 7200, "second before 2024 autumn transition"},
      {"Europe/Berlin", 1729990800, 3600, "2024 autumn transition"},
      // Beyond the transitions stored in the file: the footer rule decides.
      {"Europe/Berlin", 2847661200 - 1, 3600, "second before 2060 spring transition"},
      {"Europe/Berlin", 2847661200, 7200, "2060 spring transition"},
      {"Europe/Berlin", 2866410000 - 1, 7200, "second before 2060 autumn transition"},
      {"Europe/Berlin", 2866410000, 3600, "2060 autumn transition"},
      {"Europe/Berlin", -712756800, 10800, "1947 midsummer time"},
      {"America/New_York", 2525817600, -18000, "2050 winter"},
      {"America/New_York", 2540246400, -14400, "2050 summer"},
      // Southern hemisphere: summer spans the turn of the year.
      {"Australia/Sydney", 2525817600, 39600, "2050-01-15 summer"},
      {"Australia/Sydney", 2540246400, 36000, "2050-07-01 winter"},
      {"Australia/Sydney", 2532527999, 39600, "second before 2050 autumn transition"},
      {"Australia/Sydney", 2532528000, 36000, "2050 autumn transition"},
      {"Australia/Sydney", 2548252799, 36000, "second before 2050 spring transition"},
      {"Australia/Sydney", 2548252800, 39600, "2050 spring transition"},
      {"Europe/Moscow", 1330588800, 14400, "2012, permanent +4"},
      {"Europe/Moscow", 1583053200, 10800, "2020, permanent +3"},
      {"Europe/Moscow", 4102444800, 10800, "2100, footer without daylight time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.note);
    // A zone that cannot be loaded silently becomes UTC, so a missing database shows up here as an
    // offset of 0, not as a load error.
    EXPECT_EQ(zone(c.zone).offset_at(c.unix_seconds), c.offset);
  }
}

TEST(TimeZone, ExtremeInstantsStayDefined) {
  for (const char* name : {"Europe/Berlin", "Australia/Sydney", ""}) {
    const TimeZone z = zone(name);
    // Before the first transition the zone's first type applies. At the top end a footer rule
    // clamps the instant to 2^59 before working out its year, and to_local saturates when it adds
    // the offset; its result is discarded because only the arithmetic matters.
    for (std::int64_t t : {kMin, kMax}) {
      const std::int32_t off = z.offset_at(t);
      EXPECT_GE(off, -86400);
      EXPECT_LE(off, 86400);
      (void)z.to_local(t);
    }
  }
}

TEST(TimeZone, ToLocalAppliesTheOffset) {
  const CivilTime c = zone("Europe/Berlin").to_local(1719835200);  // 2024-07-01 12:00 UTC
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 7);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 14);
  // Midnight UTC minus five hours crosses the day, month and year at once.
  const CivilTime d = zone("America/New_York").to_local(0);
  EXPECT_EQ(d.year, 1969);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.day, 31);
  EXPECT_EQ(d.hour, 19);
}

struct AbbreviationCase {
  const char* zone;
  const char* abbreviation;
  // The instant that decides between several uses of the same abbreviation.
  std::int64_t around;
  // Empty when the zone has no type with this exact abbreviation.
  std::optional<std::int32_t> offset;
};

// If the type in effect has the abbreviation, its offset is returned at once, which settles the
// MSK rows. Otherwise the nearest period using it wins. For EDT in winter 2050, the footer's
// daylight type counts as in use from the last stored transition onwards, so its distance is 0 and
// the answer is -14400.
TEST(TimeZone, OffsetOfAbbreviation) {
  const AbbreviationCase cases[] = {
      {"Europe/Berlin", "CET", 1705316400, 3600},
      {"Europe/Berlin", "CEST", 1719835200, 7200},
      // Not in effect at that date, but defined by the zone.
      {"Europe/Berlin", "CEST", 1705316400, 7200},
      {"Europe/Berlin", "CET", 1719835200, 3600},
      {"Europe/Berlin", "CEST", 2540246400, 7200},  // from the footer rule
      {"Europe/Berlin", "CEMT", -712756800, 10800},
      {"Europe/Berlin", "cet", 1705316400, std::nullopt},  // abbreviations are case-sensitive
      {"Europe/Berlin", "EST", 1705316400, std::nullopt},
      {"Europe/Berlin", "GMT", 1705316400, std::nullopt},
      {"Europe/Berlin", "", 1705316400, std::nullopt},
      // One abbreviation, two offsets: the one in use around the date.
      {"Europe/Moscow", "MSK", 1330588800, 14400},
      {"Europe/Moscow", "MSK", 1583053200, 10800},
      {"Europe/Moscow", "MSK", 946684800, 10800},
      {"America/New_York", "EDT", 2525817600, -14400},
      {"America/New_York", "CET", 2525817600, std::nullopt},
      {"", "UTC", 0, 0},
      {"", "CET", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.abbreviation + " " + std::to_string(c.around));
    EXPECT_EQ(zone(c.zone).offset_of_abbreviation(c.abbreviation, c.around), c.offset);
  }
}

// ---------------------------------------------------------------------------
// Which zone a TZ value names

struct TzCase {
  const char* tz;
  bool berlin;  // otherwise UTC
};

// One leading colon is dropped, then a name starting with a slash is used as a path and another
// name is looked up under /usr/share/zoneinfo. Whatever fails to load gives UTC. The rule string
// is valid as a footer, but load treats it as a file name.
TEST(TimeZone, TzValueRules) {
  const TzCase cases[] = {
      {"Europe/Berlin", true},
      {":Europe/Berlin", true},
      {"/usr/share/zoneinfo/Europe/Berlin", true},
      {":/usr/share/zoneinfo/Europe/Berlin", true},
      {"", false},
      {":", false},
      {"No/Such_Zone", false},
      {"/nonexistent/zone", false},
      {"/etc/passwd", false},                 // a file, but not a zone file
      {"/dev/null", false},                   // not a regular file
      {"/usr/share/zoneinfo", false},         // a directory
      {"CET-1CEST,M3.5.0,M10.5.0/3", false},  // rule strings name no file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    const TimeZone z = TimeZone::load(c.tz);
    // Both seasons are needed: a fixed +1 or +2 zone would match Berlin at one of the two
    // instants.
    EXPECT_EQ(z.offset_at(1719835200), c.berlin ? 7200 : 0);
    EXPECT_EQ(z.offset_at(1705316400), c.berlin ? 3600 : 0);
  }
}

// A null value differs from an empty one: null reads /etc/localtime, while empty means UTC.
TEST(TimeZone, UnsetTzReadsEtcLocaltime) {
  const auto expected = TimeZone::load_file("/etc/localtime");
  const TimeZone z = TimeZone::load(nullptr);
  // A machine without a usable /etc/localtime must get UTC, so the test holds there too.
  const TimeZone reference = expected ? *expected : TimeZone::utc();
  for (std::int64_t t : {0LL, 1705316400LL, 1719835200LL}) EXPECT_EQ(z.offset_at(t), reference.offset_at(t));
}

// local() reads TZ once per process, so each case runs in a fresh process.
TEST(TimeZoneDeathTest, LocalFollowsTz) {
  // The threadsafe style runs the test binary afresh for each child, so the static zone inside
  // local() starts out unloaded. A plain fork would inherit it if the parent had already called
  // local().
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* tz;
    std::int32_t summer_offset;
  };
  for (const Case& c :
       {Case{":Europe/Berlin", 7200}, Case{"America/New_York", -14400}, Case{"", 0}, Case{"Not/A_Zone", 0}}) {
    SCOPED_TRACE(c.tz);
    // The verdict travels in the exit code, since a failed EXPECT in the child would not reach the
    // parent. Equal addresses show that both calls return the same object, and the offset shows it
    // came from the first TZ value; Tokyo would give 32400.
    EXPECT_EXIT(
        {
          ::setenv("TZ", c.tz, 1);
          const TimeZone& a = TimeZone::local();
          ::setenv("TZ", "Asia/Tokyo", 1);  // too late: the zone is loaded once
          const TimeZone& b = TimeZone::local();
          std::_Exit(&a == &b && a.offset_at(1719835200) == c.summer_offset ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---------------------------------------------------------------------------
// Zone file parsing

std::string read_file(const char* path) {
  // A file that cannot be opened yields an empty string, so callers must check the size.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Big-endian, as zone files store numbers: 7200 is written as the bytes 00 00 1C 20.
void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}
// The cast to unsigned makes negative times shift as plain two's complement bits.
void put64(std::string& s, std::int64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    s.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> shift));
}

// Written as six bytes: four for the offset and one for each of the other fields.
struct Type {
  std::int32_t offset;
  bool dst;
  // A byte position in the abbreviation characters, not a count of names: 4 selects "BBB" in
  // "AAA\0BBB\0".
  std::uint8_t abbr;
};

// A zone file: one data block with times of time_size bytes.
std::string tzif_block(int time_size, const std::vector<std::int64_t>& times,
                       const std::vector<std::uint8_t>& index, const std::vector<Type>& types,
                       const std::string& chars) {
  // The order of times, indices, types and characters is fixed and has no padding; the reader
  // finds each part by the header's counts alone.
  std::string s;
  // Four-byte times keep the low 32 bits, which the reader sign-extends again.
  for (std::int64_t t : times) time_size == 8 ? put64(s, t) : put32(s, static_cast<std::uint32_t>(t));
  for (std::uint8_t i : index) s.push_back(static_cast<char>(i));
  for (const Type& t : types) {
    put32(s, static_cast<std::uint32_t>(t.offset));
    s.push_back(t.dst ? 1 : 0);
    s.push_back(static_cast<char>(t.abbr));
  }
  // Leap-second records and the two indicator arrays would come next; the header declares none of
  // them.
  return s + chars;
}

// Always 44 bytes: 4 magic, 1 version, 15 reserved and six 4-byte counts. A version below '2'
// makes the parser read a single block with 4-byte times. The counts are not checked against the
// block here, which lets tests build inconsistent files.
std::string tzif_header(char version, std::size_t timecnt, std::size_t typecnt, std::size_t charcnt) {
  std::string s = "TZif";
  s.push_back(version);
  s.append(15, '\0');
  put32(s, 0);  // isutcnt
  put32(s, 0);  // isstdcnt
  put32(s, 0);  // leapcnt
  put32(s, static_cast<std::uint32_t>(timecnt));
  put32(s, static_cast<std::uint32_t>(typecnt));
  put32(s, static_cast<std::uint32_t>(charcnt));
  return s;
}

// A made-up zone: "AAA" (+1h) until t=1000, "BBB" (+2h) from then on.
const std::vector<std::int64_t> kTimes = {1000};
// One entry per transition, naming the type in force from then on. Type 0 needs no entry because
// it applies before the first transition.
const std::vector<std::uint8_t> kIndex = {1};
const std::vector<Type> kTypes = {{3600, false, 0}, {7200, true, 4}};
// The explicit length keeps the embedded NULs; without it the string would end after "AAA".
const std::string kChars("AAA\0BBB\0", 8);

// The counts are one time, two types and eight characters, so the block takes 4 + 1 + 12 + 8 = 25
// bytes.
std::string version1_file() {
  return tzif_header('\0', 1, 2, 8) + tzif_block(4, kTimes, kIndex, kTypes, kChars);
}

// The first block's only type has offset 0, so a parser that read it instead of skipping its 7
// bytes would fail the +1h and +2h checks. The footer is appended as it is; callers supply both
// newlines.
std::string version2_file(const std::string& footer) {
  // The version 1 block of a version 2 file may be empty of transitions.
  return tzif_header('2', 0, 1, 1) + tzif_block(4, {}, {}, {{0, false, 0}}, std::string(1, '\0')) +
         tzif_header('2', 1, 2, 8) + tzif_block(8, kTimes, kIndex, kTypes, kChars) + footer;
}

TEST(TimeZoneFile, VersionOneFile) {
  auto z = TimeZone::parse(version1_file());
  ASSERT_TRUE(z);
  EXPECT_EQ(z->offset_at(999), 3600);
  EXPECT_EQ(z->offset_at(1000), 7200);
  EXPECT_EQ(z->offset_at(kMax), 7200);
  // AAA is no longer in effect at 5000, but its period, which ended at 1000, is the only one with
  // that name.
  EXPECT_EQ(z->offset_of_abbreviation("AAA", 5000), 3600);
  EXPECT_EQ(z->offset_of_abbreviation("BBB", 5000), 7200);
}

TEST(TimeZoneFile, VersionTwoUsesSecondBlockAndFooter) {
  // No footer: the last type stays in force.
  auto plain = TimeZone::parse(version2_file("\n\n"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->offset_at(999), 3600);
  EXPECT_EQ(plain->offset_at(4102444800), 7200);

  // A footer rule takes over after the last transition.
  auto ruled = TimeZone::parse(version2_file("\nXXX-3YYY,M3.5.0,M10.5.0/3\n"));
  // POSIX offsets count westwards, so XXX-3 is three hours east, or 10800. Before t=1000 the
  // stored types still decide, whatever the footer says.
  ASSERT_TRUE(ruled);
  EXPECT_EQ(ruled->offset_at(999), 3600);
  EXPECT_EQ(ruled->offset_at(2540246400), 14400);  // 2050-07-01: YYY, default one hour more
  EXPECT_EQ(ruled->offset_at(2525817600), 10800);  // 2050-01-15: XXX
  EXPECT_EQ(ruled->offset_of_abbreviation("YYY", 2525817600), 14400);
  EXPECT_EQ(ruled->offset_of_abbreviation("AAA", 2525817600), 3600);

  // Angle-bracket names and explicit offsets with minutes.
  auto quoted = TimeZone::parse(version2_file("\n<+0530>-5:30\n"));
  // Brackets allow signs and digits in a name. The offset is 5 * 3600 + 30 * 60 = 19800, with its
  // sign flipped to east.
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->offset_at(2540246400), 19800);
  EXPECT_EQ(quoted->offset_of_abbreviation("+0530", 2540246400), 19800);

  // An unusable footer is ignored.
  auto broken = TimeZone::parse(version2_file("\nX1\n"));
  // "X" is shorter than the three characters a name needs, so the rule is dropped while the file
  // is still accepted.
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->offset_at(4102444800), 7200);
}

TEST(TimeZoneFile, DamagedFilesAreRefused) {
  const std::string berlin = read_file("/usr/share/zoneinfo/Europe/Berlin");
  // With an empty string the shortened copies would be refused for being empty and prove nothing.
  ASSERT_GT(berlin.size(), 200u);
  std::string bad_magic = berlin;
  bad_magic[0] = 'X';
  std::string bad_index = version1_file();
  // The 44-byte header and one 4-byte time put the index byte at offset 48.
  bad_index[44 + 4] = 2;  // the one transition's type index, past the two types
  std::string unsorted = tzif_header('\0', 2, 2, 8) + tzif_block(4, {2000, 1000}, {0, 1}, kTypes, kChars);
  // Position 9 lies past the 4 characters declared.
  std::string bad_abbr =
      tzif_header('\0', 0, 1, 4) + tzif_block(4, {}, {}, {{0, false, 9}}, std::string("AAA\0", 4));
  // One character is declared so that the missing types are the reason for refusal. Lookups fall
  // back on the first type, so a zone must have at least one.
  std::string no_types = tzif_header('\0', 0, 0, 1) + std::string(1, '\0');
  // The bytes are held as std::string because they contain NULs.
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty"},
      {berlin.substr(0, 4), "magic only"},
      {berlin.substr(0, 43), "short header"},
      {berlin.substr(0, 44), "header only"},
      {berlin.substr(0, berlin.size() / 2), "cut in the middle"},
      {bad_magic, "bad magic"},
      {bad_index, "type index out of range"},
      {unsorted, "transitions out of order"},
      {bad_abbr, "abbreviation index out of range"},
      {no_types, "no local time types"},
  };
  for (const auto& [bytes, note] : cases) {
    SCOPED_TRACE(note);
    EXPECT_FALSE(TimeZone::parse(bytes));
  }
  // The undamaged file must parse, which shows that the refusals of its altered copies come from
  // the damage.
  EXPECT_TRUE(TimeZone::parse(berlin));
}

}  // namespace
}  // namespace tz
