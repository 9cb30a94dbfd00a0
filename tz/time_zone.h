// The process's local time zone, loaded once from TZ or /etc/localtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tz {

// Broken-down civil time.
struct CivilTime {
  std::int64_t year;
  int month, day;            // month 1-12, day 1-31
  int hour, minute, second;  // 0-23, 0-59, 0-59 (60 for leap seconds is never produced)
};

class TimeZone {
 public:
  // The zone TZ names (a zone file; a leading ":" ignored; an absolute path is
  // the file itself), /etc/localtime when TZ is unset, UTC when TZ is empty or
  // nothing loads. Loaded once per process; safe to call from any thread.
  static const TimeZone& local();

  // Loads the zone the given TZ value names (nullptr: TZ unset), by the same
  // rules as local(); for tests and tools.
  static TimeZone load(const char* tz_value);
  // Loads a zone file by path; none when it is missing or not a valid zone file.
  static std::optional<TimeZone> load_file(const char* path);
  // Parses the contents of a zone file (TZif versions 1 to 3); none when invalid.
  static std::optional<TimeZone> parse(std::string_view tzif);
  // The zone with offset 0 and the abbreviation "UTC".
  static TimeZone utc();

  // Offset from UTC in seconds in effect at the instant.
  std::int32_t offset_at(std::int64_t unix_seconds) const;
  // The local civil time of the instant.
  CivilTime to_local(std::int64_t unix_seconds) const;
  // The offset that the abbreviation (e.g. "CET") stands for in this zone, in
  // effect around the given instant; none when the zone does not define it.
  std::optional<std::int32_t> offset_of_abbreviation(std::string_view abbr, std::int64_t unix_seconds) const;

  struct Data;
  explicit TimeZone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

 private:
  std::shared_ptr<const Data> data_;  // never null
};

// Civil time of an instant in UTC.
CivilTime civil_from_unix(std::int64_t unix_seconds);
// Seconds since the epoch of a civil time taken as UTC. Fields out of their
// usual ranges carry over (month 13 is January of the next year, and so on).
std::int64_t unix_from_civil(std::int64_t year, int month, int day, int hour, int minute, int second);
// Days since 1970-01-01 of a proleptic Gregorian date; month 1-12.
std::int64_t days_from_civil(std::int64_t year, int month, int day);
// Whether the year is a leap year of the Gregorian calendar.
bool is_leap_year(std::int64_t year);
// Number of days of the month (1-12) in the year.
int days_in_month(std::int64_t year, int month);

}  // namespace tz
