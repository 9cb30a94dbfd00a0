// The process log: time-stamped lines on standard error, one write each.
#pragma once

#include <string>
#include <string_view>

#include "tz/time_zone.h"

namespace app {

// Writes "YYYY/MM/DD HH:MM:SS <message>" in local time and a line feed unless
// the message ends with one; a failed write is ignored.
void log(std::string_view message);

// Writes the message as a log line, then ends the process with status 1.
[[noreturn]] void log_fatal(std::string_view message);

// Replaces out with the log line for the message at the given local time.
void format_log_line(const tz::CivilTime& local, std::string_view message, std::string& out);

}  // namespace app
