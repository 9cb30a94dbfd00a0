// The process's local time zone, loaded once from TZ or /etc/localtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// Broken-down civil time.
struct CivilTime {
  int year, month, day;      // month 1-12, day 1-31
  int hour, minute, second;  // 0-23, 0-59, 0-59 (60 for leap seconds is never produced)
};

class TimeZone {
 public:
  // The zone TZ names (a zone file; a leading ":" ignored; an absolute path is
  // the file itself), /etc/localtime when TZ is unset, UTC when TZ is empty or
  // nothing loads. Loaded once per process.
  static const TimeZone& local();

  // Loads the zone the given TZ value names (nullptr: TZ unset); for tests.
  static TimeZone load(const char* tz_value);
  static TimeZone utc();

  // Offset from UTC in seconds in effect at the instant.
  std::int32_t offset_at(std::int64_t unix_seconds) const;
  // The local civil time of the instant.
  CivilTime to_local(std::int64_t unix_seconds) const;
  // The offset that the abbreviation (e.g. "CET") stands for in this zone, in
  // effect around the given instant; none when the zone does not define it.
  std::optional<std::int32_t> offset_of_abbreviation(std::string_view abbr,
                                                     std::int64_t unix_seconds) const;

  struct Data;
  explicit TimeZone(const Data* data) : data_(data) {}

 private:
  const Data* data_;  // owned for the life of the process
};

// Civil time of an instant in UTC.
CivilTime civil_from_unix(std::int64_t unix_seconds);
// Seconds since the epoch of a civil time taken as UTC.
std::int64_t unix_from_civil(int year, int month, int day, int hour, int minute, int second);

}  // namespace http
