/*
 * Gives the Error codes a std::error_category, so that make_error_code can wrap them as
 * std::error_code and message() can turn them into text.
 */
#include "http/errors.h"

#include <string>

namespace http {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::body_not_allowed: return "http: request method or response status code does not allow body";
      case Error::content_length_exceeded: return "http: wrote more than the declared Content-Length";
      case Error::body_closed: return "http: invalid Read on closed Body";
      case Error::unexpected_eof: return "unexpected EOF";
      case Error::bad_chunked: return "malformed chunked encoding";
    }
    return "http: unknown error";
  }
};

}  // namespace

const std::error_category& error_category() {
  // One instance serves the whole process: error categories compare by address, so a second one
  // would make equal codes differ.
  static const Category category;
  return category;
}

}  // namespace http
