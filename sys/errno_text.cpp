#include "sys/errno_text.h"

#include <string.h>

#include "sys/ascii.h"

namespace sys {

namespace {

// Numbers above this have descriptions in newer C libraries only (or none);
// they are reported by number so that the text does not depend on the host.
constexpr int kLastDescribedErrno = 132;

}  // namespace

std::string describe_errno(int err) {
  // strerrordesc_np neither allocates nor consults the locale, and returns
  // null for numbers it does not know (41 and 58 are gaps on Linux).
  const char* text = err >= 1 && err <= kLastDescribedErrno ? ::strerrordesc_np(err) : nullptr;
  if (text == nullptr || *text == '\0') return "errno " + std::to_string(err);
  std::string out(text);
  // "RFS specific error" starts with an abbreviation, which keeps its case.
  bool abbreviation = out.size() >= 2 && is_upper(out[0]) && is_upper(out[1]);
  if (!abbreviation) out[0] = to_lower(out[0]);
  return out;
}

std::string format_socket_error(std::string_view op, std::string_view address, std::string_view syscall,
                                int err) {
  std::string out;
  out.reserve(op.size() + address.size() + syscall.size() + 48);
  out.append(op).append(" tcp ").append(address).append(": ").append(syscall).append(": ");
  out.append(describe_errno(err));
  return out;
}

}  // namespace sys
