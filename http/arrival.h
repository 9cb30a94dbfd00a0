// The arrival clock of a loop thread: it orders the arrival of requests
// against the start of looks at the file system made on the same thread, so
// that a result shared between requests is used only by requests that were
// in flight during the whole look.
#pragma once

#include <cstdint>

namespace http {

namespace detail {
inline thread_local std::uint64_t looks_begun = 0;
inline thread_local int requests_in_flight = 0;
}  // namespace detail

// The stamp of bytes received now: the number of looks begun before them.
inline std::uint64_t arrival_stamp() { return detail::looks_begun; }

// The stamp of a look that begins now: larger than the stamp of every
// request received whole before it, and no larger than any received after.
inline std::uint64_t begin_look() { return ++detail::looks_begun; }

// Whether a request stamped `arrival` may be answered from a look stamped
// `look`: it was received whole before that look began.
inline bool arrived_before(std::uint64_t arrival, std::uint64_t look) { return arrival < look; }

// Requests of this thread received whole and not yet answered: a look
// shared with none of the others would serve no one but its own.
inline int requests_in_flight() { return detail::requests_in_flight; }

// Counts one request as in flight for its lifetime.
class RequestInFlight {
 public:
  RequestInFlight() { ++detail::requests_in_flight; }
  ~RequestInFlight() { --detail::requests_in_flight; }
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
};

}  // namespace http
