// The escapes of reply text: URL path, HTML and the high bytes of a Location.
#include "http/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

struct EscapeCase {
  std::string in;
  std::string out;
};

// Thirteen punctuation marks, the slash among them, stay as they are; other bytes become a percent
// sign and two upper-case hex digits. The s suffix on one input keeps its NUL byte in the string,
// where a plain literal would be cut short at it.
TEST(Escape, UrlPathKeepsLettersDigitsAndThirteenMarks) {
  const EscapeCase cases[] = {
      {"", ""},
      {"/caf\xC3\xA9/", "/caf%C3%A9/"},
      {"/a b", "/a%20b"},
      {"/q?#%\"<>[]", "/q%3F%23%25%22%3C%3E%5B%5D"},
      {"/az-AZ09._~$&+,/:;=@", "/az-AZ09._~$&+,/:;=@"},
      {"\x01\x7f\x80\xff\0"s, "%01%7F%80%FF%00"},
      {"/*!'()\\^`{|}", "/%2A%21%27%28%29%5C%5E%60%7B%7C%7D"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_path(c.in), c.out);
  }
  // The keep set is the whole of it: every byte is kept or escaped by it.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    // A kept byte gives one character and an escaped one three, so the size alone tells which way
    // each of the 256 values went.
    EXPECT_EQ(escape_path(one).size(), keeps_in_path(static_cast<unsigned char>(b)) ? 1u : 3u) << b;
  }
}

// The & of an entity just written is not escaped again: < gives &lt;, while an & already in the
// input, as in &amp;, gives &amp;amp;.
TEST(Escape, HtmlReplacesOnlyFiveCharactersInOnePass) {
  const EscapeCase cases[] = {
      {"", ""},
      {"a&b<c>d\"e'f\xC3\xA9", "a&amp;b&lt;c&gt;d&#34;e&#39;f\xC3\xA9"},
      {"&amp;", "&amp;amp;"},
      {"plain text\n\xff", "plain text\n\xff"},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_html(c.in), c.out);
  }
}

TEST(Escape, HighBytesOnlyAndInLowerCase) {
  const EscapeCase cases[] = {
      {"", ""},
      {"/a/b?q=\xC3\xA9", "/a/b?q=%c3%a9"},
      {"/a b?x=1&y=\"2\"%", "/a b?x=1&y=\"2\"%"},
      {"\x7f\x80\xff", "\x7f%80%ff"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.in);
    // A new string for each row, because the function appends and would otherwise carry over the
    // previous result.
    std::string out;
    append_escaped_high_bytes(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Escape, AppendsAfterWhatIsAlreadyThere) {
  std::string out = "<x>";
  append_escaped_path(out, "a b");
  append_escaped_html(out, "<&>");
  append_escaped_high_bytes(out, "\xe9");
  append_escaped_path(out, "kept");
  EXPECT_EQ(out, "<x>a%20b&lt;&amp;&gt;%e9kept");
}

}  // namespace
}  // namespace http
