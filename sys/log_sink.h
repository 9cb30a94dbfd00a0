// Where the layers below the entry point write their log lines. The entry
// point points it at the process log; until then lines go to standard error
// as they are.
#pragma once

#include <string_view>

namespace sys {

using LogSink = void (*)(std::string_view message);

// Replaces the sink; returns the previous one.
LogSink set_log_sink(LogSink sink);

// Writes one log line with the message through the current sink.
void log_line(std::string_view message);

}  // namespace sys
