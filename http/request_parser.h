// Request-head parsing: finds the end of a head in the input and turns the
// head's bytes into a request record, or into the refusal it deserves. Pure
// functions over bytes; the connection loop does the reading.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.h"
#include "http/request.h"

namespace http {

// Why a request head was refused, and what the peer is told: the arguments
// of refusal_reply (refusal.h).
struct HeadFailure {
  // The refusal's status; kNoReply when nothing arrived: close without a reply.
  int status;
  static constexpr int kNoReply = 0;
  std::string_view text;  // follows the reason phrase; empty for none (static text)
  std::string_view body;  // a body of the refusal's own, or empty (static text)
  std::string detail;     // what went wrong; never sent to the peer
  // The failure happened while the head was still being read and framed, so
  // an exhausted read budget turns it into 431.
  bool budget_applies;
};

// Index just past the empty line that ends the request head in buf, or npos
// while the head is incomplete. Lines end at LF, optionally preceded by CR;
// the first line (the request line) never ends the head even when empty.
// `from` resumes a search: the length of a prefix of buf already searched
// without result (0 for a new head).
std::size_t find_head_end(std::string_view buf, std::size_t from = 0);

// Parses a header block (field lines up to and including the empty line that
// ends it) and appends its fields to out. Continuation lines are joined to
// their field with one space; lines with an empty name are skipped. Returns
// false when the block is malformed or has no ending empty line.
bool parse_header_block(std::string_view block, HeaderMap& out);

// Once buf holds a whole request line (an LF), reports the failure that the
// line alone already decides (split, method, version, target), so that a bad
// line is refused without waiting for the rest of the head. nullopt when the
// line is fine or not complete yet. Uses scratch for the parsed fields.
std::optional<HeadFailure> check_request_line(std::string_view buf, Request& scratch);

// Parses one request head into out (every field but body) and
// returns nullopt, or returns why it is refused. `head` is the head up to
// find_head_end; with at_eof it may instead be every byte that arrived before
// the input ended (an incomplete head). Bytes after the head are ignored.
std::optional<HeadFailure> parse_request_head(std::string_view head, bool at_eof, Request& out);

}  // namespace http
