/*
 * Builds a refusal as one string, the formatted head followed directly by the body, so the caller
 * has a single buffer to send.
 */
#include "http/refusal.h"

#include "http/head.h"
#include "http/status.h"

namespace http {

std::string refusal_reply(int status, std::string_view text, std::string_view body) {
  static constexpr AddedField kFields[] = {{"Content-Type", "text/plain; charset=utf-8"},
                                           {"Connection", "close"}};
  Head head;
  head.status = status;
  head.status_text = text;
  head.added = kFields;
  std::string out = format_head(head);
  if (!body.empty()) {
    out.append(body);
  } else {
    // The status line's words: "400 Bad Request: text".
    out.append(std::to_string(status)).append(" ").append(reason_phrase(status));
    // Without text the body is just the code and reason, such as "400 Bad Request".
    if (!text.empty()) out.append(": ").append(text);
  }
  return out;
}

}  // namespace http
