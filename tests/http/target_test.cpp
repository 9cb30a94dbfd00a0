#include "http/target.h"

#include <gtest/gtest.h>

#include <string>

#include "http/escape.h"
#include "http/guarded_bytes.h"
#include "http/request.h"

namespace http {
namespace {

using namespace std::string_literals;

std::string summarize(const Request& r) {
  std::string s = "path=" + r.path;
  if (!r.raw_query.empty()) s += " q=" + r.raw_query;
  return s;
}

struct TargetCase {
  const char* comment;
  std::string target;
  bool connect;
  const char* expect;  // nullptr: refused
};

TEST(ParseTarget, SplitsAndDecodesTargets) {
  const TargetCase cases[] = {
      {"origin form", "/a/b", false, "path=/a/b"},
      {"asterisk", "*", false, "path=*"},
      {"query", "/a?x=1&y", false, "path=/a q=x=1&y"},
      {"only the first ? splits", "/a?b?c", false, "path=/a q=b?c"},
      {"lone trailing ?", "/a?", false, "path=/a"},
      {"? at the end of a longer query", "/a?b?", false, "path=/a q=b?"},
      {"# is plain text", "/a#b?c#d", false, "path=/a#b q=c#d"},
      {"+ stays +", "/a+b", false, "path=/a+b"},
      {"escaped slash decodes", "/a%2Fb", false, "path=/a/b"},
      {"upper-case escape", "/%C3%A9", false, "path=/\xc3\xa9"},
      {"lower-case escape", "/%c3%a9", false, "path=/\xc3\xa9"},
      {"needless escape", "/%61", false, "path=/a"},
      {"unescaped byte kept", "/a!b", false, "path=/a!b"},
      {"absolute form", "http://h:8/x?y", false, "path=/x q=y"},
      {"scheme of every allowed character", "HTtp+1.x-y://h/", false, "path=/"},
      {"authority without path", "http://h", false, "path="},
      {"empty authority", "http:///x", false, "path=/x"},
      {"empty port", "http://h:/", false, "path=/"},
      {"userinfo up to the last at sign", "http://a@b:c%41@h/", false, "path=/"},
      {"userinfo sub-delimiters", "http://!$&'()*+,;=-._~@h/", false, "path=/"},
      {"IP literal with port", "http://[::1]:80/", false, "path=/"},
      {"IP literal with zone", "http://[fe80::1%25eth0]/", false, "path=/"},
      {"host escape of a high byte", "http://%C3%A9/", false, "path=/"},
      {"scheme with a single slash path", "http:/x", false, "path=/x"},
      {"scheme without a path", "mailto:a@b?s", false, "path= q=s"},
      {"double slash without scheme is a path", "//h/x", false, "path=//h/x"},
      {"colon after a slash is no scheme", "/a:b", false, "path=/a:b"},
      {"CONNECT host and port", "h:443", true, "path="},
      {"CONNECT host, port and path", "h:443/x", true, "path=/x"},
      {"CONNECT with query", "h:443?q", true, "path= q=q"},
      {"CONNECT IPv6", "[::1]:443", true, "path="},

      {"empty", "", false, nullptr},
      {"control byte", "/a\tb", false, nullptr},
      {"DEL", "/a\x7f", false, nullptr},
      {"relative path", "a/b", false, nullptr},
      {"leading colon", ":a/b", false, nullptr},
      {"leading digit is no scheme", "1http://h/", false, nullptr},
      {"bad escape", "/%zz", false, nullptr},
      {"escape cut short", "/a%4", false, nullptr},
      {"lone percent", "/%", false, nullptr},
      {"port with a letter", "http://h:8x/", false, nullptr},
      {"IP literal without ]", "http://[::1/", false, nullptr},
      {"IP literal followed by text", "http://[::1]x/", false, nullptr},
      {"IP literal with a bad port", "http://[::1]:x/", false, nullptr},
      {"host escape of an ASCII byte", "http://h%41/", false, nullptr},
      {"host escape in a zone must be %25 or high", "http://[fe80::1%25a%2F]/", false, nullptr},
      {"bad host escape", "http://h%zz/", false, nullptr},
      {"userinfo with a bad byte", "http://a{b@h/", false, nullptr},
      {"userinfo with a bad escape", "http://a%z@h/", false, nullptr},
      {"CONNECT port with a letter", "h:44x", true, nullptr},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.comment);
    http_test::GuardedBytes guarded(c.target);
    Request r;
    bool ok = parse_target(guarded.view(), c.connect, r);
    if (c.expect == nullptr) {
      EXPECT_FALSE(ok) << summarize(r);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(summarize(r), std::string(c.expect));
    }
  }
}

TEST(ParseTarget, EscapedNulDecodes) {
  Request r;
  ASSERT_TRUE(parse_target("/a%00b", false, r));
  EXPECT_EQ(r.path, "/a\0b"s);
}

TEST(IsStandardEscaping, AgreesWithThePathEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/az-AZ09._~$&+,/:;=@", "/az-AZ09._~$&+,/:;=@"},
      {"/a b?#%\"<>[]!*'()", "/a%20b%3F%23%25%22%3C%3E%5B%5D%21%2A%27%28%29"},
      {"\xc3\xa9\x01\x7f\0"s, "%C3%A9%01%7F%00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_path(c.in), c.out);
    EXPECT_TRUE(is_standard_escaping(c.in, c.out));
    std::string decoded;
    ASSERT_TRUE(unescape_percent(c.out, decoded));
    EXPECT_EQ(decoded, c.in);
  }
  EXPECT_FALSE(is_standard_escaping("/a", "/a/"));
  EXPECT_FALSE(is_standard_escaping("/a/", "/a"));
  EXPECT_FALSE(is_standard_escaping(" ", "%2"));
}

}  // namespace
}  // namespace http
