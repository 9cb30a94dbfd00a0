// The raw reply that refuses a request head, written straight to the socket
// before the connection closes:
//
//   HTTP/1.1 400 Bad Request: missing required Host header\r\n   status line: code, reason, ": " text
//   Content-Type: text/plain; charset=utf-8\r\n
//   Connection: close\r\n
//   \r\n
//   400 Bad Request: missing required Host header                 body: the status line's words
//
// No Date and no Content-Length: the body ends where the connection does.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The refusal with a status, the text that follows its reason phrase (none
// when empty), and the body, which repeats the status line's words unless a
// body of its own is given. Every refusal says HTTP/1.1, whatever the request's
// version.
std::string refusal_reply(int status, std::string_view text = {}, std::string_view body = {});

}  // namespace http
