// Texts for system error numbers, as they appear in log lines and in the
// error texts of socket failures.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// The system's description of the error number with its first letter
// lower-cased ("address already in use"); "errno N" for a number that has none.
std::string describe_errno(int err);

// "<op> tcp <address>: <syscall>: <description>", the text of a socket failure,
// e.g. "listen tcp :10001: bind: address already in use".
std::string format_socket_error(std::string_view op, std::string_view address, std::string_view syscall,
                                int err);

}  // namespace sys
