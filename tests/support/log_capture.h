// Collects the lines written to the process log while a test runs.
#pragma once

#include <string>
#include <vector>

#include "sys/log_sink.h"

namespace testing_support {

// Points the log at a collector for its lifetime, then puts the previous sink back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged since the last call (or since the capture began).
  std::vector<std::string> take();

 private:
  sys::LogSink previous_;
};

}  // namespace testing_support
