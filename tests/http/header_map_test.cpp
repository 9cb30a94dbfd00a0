/*
 * Checks a header container that keeps fields in the order they were added and finds them whatever
 * the case of the name. Lookups go through the form that canonical_name produces, so the tests
 * first fix that form, then what add, set and erase do to values and their order. The last ones
 * cover the exceptions: names that are not tokens, names stored raw, and names declared without a
 * value.
 */
#include "http/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/ascii.h"

namespace http {
namespace {

// Copies the views into strings, so that they compare with a literal vector and a failure prints
// readable text.
std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

// A hyphen starts a new word, an underscore does not: foo_bar gives Foo_bar. One byte outside the
// token set, such as a space, leaves the whole name unchanged.
TEST(CanonicalName, UpperCasesWordStartsOfTokens) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"content-length", "Content-Length"},
      {"x-FOO-bar", "X-Foo-Bar"},
      {"foo_bar", "Foo_bar"},
      {"HOST", "Host"},
      {"-a--b-", "-A--B-"},
      {"1st-x", "1st-X"},
      {"Host ", "Host "},
      {"a b", "a b"},
      {"\xc3\xa9-x", "\xc3\xa9-x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonical_name(c.in), c.out);
  }
}

TEST(HeaderMap, LooksUpByCanonicalName) {
  HeaderMap m;
  m.add("x-a", "1");
  m.add("Y", "2");
  m.add("X-A", "3");
  EXPECT_EQ(m.get("X-a"), "1");
  EXPECT_EQ(strings(m.values("x-A")), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(m.count("X-A"), 2u);
  EXPECT_TRUE(m.has("x-a"));
  EXPECT_FALSE(m.has("x-b"));
  EXPECT_EQ(m.get("x-b"), "");
  EXPECT_TRUE(m.values("x-b").empty());
  ASSERT_EQ(m.fields().size(), 3u);
  EXPECT_EQ(m.fields()[2].name, "X-A");
}

TEST(HeaderMap, LongNamesAreFoundLikeShortOnes) {
  // Names of every length around the short-name fast path.
  for (std::size_t n : {1u, 2u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(n);
    std::string name = "x-";
    while (name.size() < n) name.push_back(name.size() % 7 == 0 ? '-' : 'q');
    // Shortens the name only for n = 1, where the initial x- is already too long.
    name.resize(n);
    HeaderMap m;
    m.add("Other", "0");
    m.add(name, "1");
    std::string upper = name;
    for (char& c : upper) c = sys::to_upper(c);
    EXPECT_EQ(m.get(name), "1");
    EXPECT_EQ(m.get(upper), "1");
    // One character more must miss; for n = 63 this also looks up a name of 64.
    EXPECT_EQ(m.get(upper + "x"), "");
    const std::string spaced = name + " ";  // not a token: found only as it is
    m.add(spaced, "2");
    EXPECT_EQ(m.get(spaced), "2");
    EXPECT_EQ(m.get(upper + " "), "");
  }
}

// The new value takes the place of the first old one and later ones go: A, B, a becomes A, B.
TEST(HeaderMap, SetReplacesEveryValueInPlace) {
  HeaderMap m;
  m.add("A", "1");
  m.add("B", "2");
  m.add("a", "3");
  m.set("a", "9");
  EXPECT_EQ(strings(m.values("A")), (std::vector<std::string>{"9"}));
  ASSERT_EQ(m.fields().size(), 2u);
  EXPECT_EQ(m.fields()[0].name, "A");
  EXPECT_EQ(m.fields()[1].name, "B");
  m.set("c", "4");
  EXPECT_EQ(m.get("C"), "4");
}

TEST(HeaderMap, EraseRemovesAllValues) {
  HeaderMap m;
  m.add("A", "1");
  m.add("B", "2");
  m.add("a", "3");
  m.erase("a");
  EXPECT_FALSE(m.has("A"));
  EXPECT_EQ(m.get("B"), "2");
  m.erase("missing");
  EXPECT_EQ(m.fields().size(), 1u);
}

TEST(HeaderMap, NonTokenNamesAreExact) {
  HeaderMap m;
  m.add("Host ", "h");
  EXPECT_FALSE(m.has("Host"));
  EXPECT_TRUE(m.has("Host "));
  EXPECT_FALSE(m.has("host "));
  EXPECT_EQ(m.fields()[0].name, "Host ");
}

// The name asked for is made canonical, the stored raw name is not, so content-type looks for
// Content-Type and misses the first field.
TEST(HeaderMap, RawNamesAreNotFoundUnderTheirCanonicalForm) {
  HeaderMap m;
  m.add_raw("content-type", "text/plain");
  EXPECT_FALSE(m.has("Content-Type"));
  EXPECT_EQ(m.get("content-type"), "");
  m.add_raw("Content-Type", "text/html");
  EXPECT_EQ(m.get("content-type"), "text/html");
  EXPECT_EQ(m.fields()[0].name, "content-type");
}

TEST(HeaderMap, DeclaredNamesExistWithoutValues) {
  HeaderMap m;
  EXPECT_TRUE(m.empty());
  m.declare("x-sum");
  EXPECT_TRUE(m.has("X-Sum"));
  EXPECT_FALSE(m.empty());
  EXPECT_TRUE(m.values("X-Sum").empty());
  EXPECT_TRUE(m.fields().empty());
  m.declare("X-SUM");
  EXPECT_EQ(m.declared_names(), (std::vector<std::string>{"X-Sum"}));
  // Setting a value takes the name off the declared list, so it is never in both places.
  m.set("x-sum", "3");
  EXPECT_TRUE(m.declared_names().empty());
  EXPECT_EQ(m.get("X-Sum"), "3");
  m.declare("x-sum");
  EXPECT_TRUE(m.declared_names().empty()) << "a name with values is not re-declared";
  m.declare("Other");
  m.erase("other");
  EXPECT_FALSE(m.has("Other"));
  m.declare("Last");
  m.clear();
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace http
