#include "http/token.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

struct TokenCase {
  std::string value;
  std::string token;
  bool has;
};

TEST(HasToken, FindsBoundedOccurrencesInTheFirstValue) {
  const TokenCase cases[] = {
      {"close", "close", true},
      {"Close", "close", true},
      {"keep-alive, close", "close", true},
      {"close,keep-alive", "keep-alive", true},
      {"a close b", "close", true},
      {"a\tclose", "close", true},
      {"  close  ", "close", true},
      {"xclose, close", "close", true},
      {"closed", "close", false},
      {"xclose", "close", false},
      {"close;q=1", "close", false},
      {"", "close", false},
      {"100-Continue", "100-continue", true},
      {"100-continuex", "100-continue", false},
      {"clos", "close", false},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.token);
    EXPECT_EQ(has_token(c.value, c.token), c.has);
  }
}

TEST(ListHasToken, ComparesTrimmedElements) {
  const TokenCase cases[] = {
      {"close", "close", true},
      {" \tCLOSE\t ", "close", true},
      {"a, keep-alive ,b", "keep-alive", true},
      {"a close", "close", false},
      {"closed", "close", false},
      {"x,,close", "close", true},
      {"", "close", false},
      {"keep-alive;x", "keep-alive", false},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.token);
    EXPECT_EQ(list_has_token(c.value, c.token), c.has);
  }
}

}  // namespace
}  // namespace http
