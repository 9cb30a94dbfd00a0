#include "app/process_log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "sys/io.h"

namespace app {

namespace {

// Appends value as at least `width` decimal digits, zero-padded.
void append_padded(std::string& out, long value, int width) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

struct ProcessLog {
  std::mutex lock;
  std::string line;  // reused for every line, under the lock
};

ProcessLog& process_log() {
  // Never destroyed: worker threads may still log while the process exits.
  static ProcessLog* log = new ProcessLog;
  return *log;
}

}  // namespace

void format_log_line(const tz::CivilTime& local, std::string_view message, std::string& out) {
  out.clear();
  append_padded(out, local.year, 4);
  out.push_back('/');
  append_padded(out, local.month, 2);
  out.push_back('/');
  append_padded(out, local.day, 2);
  out.push_back(' ');
  append_padded(out, local.hour, 2);
  out.push_back(':');
  append_padded(out, local.minute, 2);
  out.push_back(':');
  append_padded(out, local.second, 2);
  out.push_back(' ');
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

void log(std::string_view message) {
  // The clock is read before the lock, so lines may appear slightly out of
  // time order; holding the lock only around formatting and the write keeps
  // lines whole.
  tz::CivilTime now = tz::TimeZone::local().to_local(static_cast<std::int64_t>(std::time(nullptr)));
  ProcessLog& log = process_log();
  std::lock_guard guard(log.lock);
  format_log_line(now, message, log.line);
  // One write per line; a failure is ignored, since there is nowhere left
  // to report it.
  sys::write_all(2, log.line);
}

void log_fatal(std::string_view message) {
  log(message);
  // _exit: worker threads are still running, so static destructors and
  // exit handlers must not run under them.
  ::_exit(1);
}

}  // namespace app
