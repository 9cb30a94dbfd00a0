#include "http/refusal.h"

#include "http/status.h"

namespace http {

std::string refusal_reply(int status, std::string_view text, std::string_view body) {
  // The status line's words: "400 Bad Request: text".
  std::string words = std::to_string(status);
  words.append(" ").append(reason_phrase(status));
  if (!text.empty()) words.append(": ").append(text);
  std::string out = "HTTP/1.1 ";
  out.append(words);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body.empty() ? std::string_view(words) : body);
  return out;
}

}  // namespace http
