/*
 * Table tests for conditional request headers: the parsing of a tag list, the If-Modified-Since
 * test alone, and the whole evaluation, which gives an outcome and the range text still in force.
 * The expected results fit a server with no entity tags of its own: only "*" can match, so a
 * listed tag fails If-Match and passes If-None-Match. If-Match is judged before If-None-Match, and
 * a non-empty tag header puts its date counterpart out of play. Modification times are whole
 * seconds, and an absent one is not the same as zero.
 */
#include "fileserver/preconditions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fileserver {
namespace {

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
// This and kLater lie one second on each side of kMtime, so the tables pin down on which side
// equality falls.
constexpr const char* kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kLater = "Sun, 06 Nov 1994 08:49:38 GMT";
// The fraction must not be rounded up: 36.999 would become 37, equal to kMtime, and the file would
// no longer count as modified since.
constexpr const char* kJustBefore = "Sun, 06 Nov 1994 08:49:36.999 GMT";
constexpr const char* kRange = "bytes=0-99";

struct TagCase {
  const char* value;
  // Where the scan stopped: at the end of the value, at a "*", or at something it cannot read as a
  // tag.
  TagListEnd end;
};

TEST(ScanEntityTags, Table) {
  // The scan goes left to right and stops at the first "*" or the first unreadable item, so
  // "*garbage" counts as a star while "x, *" is malformed before its star is reached. Blanks and
  // commas between tags are skipped, however many. Inside the quotes a space, a tab or 0x7f is
  // refused, and bytes from 0x80 up are accepted. A quote right after a complete tag opens another
  // one, which is malformed if it does not close.
  const TagCase cases[] = {
      {"", TagListEnd::end_of_list},
      {" \t\r\n", TagListEnd::end_of_list},
      {",,", TagListEnd::end_of_list},
      {"*", TagListEnd::star},
      {"  ,, *", TagListEnd::star},
      {"*garbage", TagListEnd::star},
      {"\"a\"", TagListEnd::end_of_list},
      {"\"\"", TagListEnd::end_of_list},
      {"\"a\", \"b\"", TagListEnd::end_of_list},
      {"\"a\" \"b\" *", TagListEnd::star},  // no comma needed between tags
      {"\"a\"*", TagListEnd::star},
      {"W/\"a\", *", TagListEnd::star},
      {"\"!#~\x80\xff\"", TagListEnd::end_of_list},
      {"w/\"a\"", TagListEnd::malformed},
      {"W/a", TagListEnd::malformed},
      {"W/", TagListEnd::malformed},
      {"W/*", TagListEnd::malformed},
      {"\"a", TagListEnd::malformed},
      {"\"a\"\"", TagListEnd::malformed},
      {"\"a b\"", TagListEnd::malformed},
      {"\"a\x7f\"", TagListEnd::malformed},
      {"\"a\tb\"", TagListEnd::malformed},
      {"x, *", TagListEnd::malformed},
      {"\"a\", x, *", TagListEnd::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    EXPECT_EQ(scan_entity_tags(c.value), c.end);
  }
}

struct ModifiedSinceCase {
  const char* method;
  const char* value;
  // No value means the time is unset and the test does not apply; zero is a real time, the epoch.
  std::optional<std::int64_t> mtime;
  TestResult result;
};

// The test that directory listings use on its own.
TEST(CheckIfModifiedSince, Table) {
  // The answer is yes when mtime is later than the header's date, and no when it is equal or
  // earlier: second 37 is after kEarlier's 36, so yes, but kSame gives no. The test does not apply
  // (none) for a method other than GET or HEAD, with case significant, for an empty or unreadable
  // date, or for an unset mtime. The two older HTTP date forms are read as well.
  const ModifiedSinceCase cases[] = {
      {"GET", kSame, kMtime, TestResult::no},
      {"HEAD", kSame, kMtime, TestResult::no},
      {"GET", kLater, kMtime, TestResult::no},
      {"GET", kEarlier, kMtime, TestResult::yes},
      {"GET", kJustBefore, kMtime, TestResult::yes},
      {"GET", "Sunday, 06-Nov-94 08:49:37 GMT", kMtime, TestResult::no},
      {"GET", "Sun Nov  6 08:49:37 1994", kMtime, TestResult::no},
      {"POST", kSame, kMtime, TestResult::none},
      {"get", kSame, kMtime, TestResult::none},
      {"GET", "", kMtime, TestResult::none},
      {"GET", "yesterday", kMtime, TestResult::none},
      {"GET", kSame, std::nullopt, TestResult::none},
      {"GET", "Thu, 01 Jan 1970 00:00:00 GMT", 0, TestResult::no},
      {"GET", "Wed, 31 Dec 1969 23:59:59 GMT", 0, TestResult::yes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.value);
    EXPECT_EQ(check_if_modified_since(c.method, c.value, c.mtime), c.result);
  }
}

struct Case {
  const char* note;
  const char* method;
  // A list of pairs rather than a map, because one row sends If-Match twice and the order counts.
  std::vector<std::pair<const char*, const char*>> headers;
  std::optional<std::int64_t> mtime;
  PreconditionOutcome outcome;
  // Empty unless a row sets it, so a row that sends Range but gives no value here expects the
  // evaluation to drop the range.
  const char* range = "";
};

constexpr auto proceed = PreconditionOutcome::proceed;
constexpr auto not_modified = PreconditionOutcome::not_modified;
constexpr auto failed = PreconditionOutcome::precondition_failed;

TEST(EvaluatePreconditions, Table) {
  // A failed If-None-Match gives not_modified for GET and HEAD but precondition_failed for PUT and
  // POST. An If-Range date must equal mtime to the second: 08:49:37.9 keeps the range, while
  // earlier or later dates, tags and unreadable values drop it. An unset mtime has two effects:
  // the If-Modified-Since and If-Unmodified-Since tests are skipped, but If-Range compares with
  // the epoch, so 01 Jan 1970 keeps the range and kSame drops it.
  const Case cases[] = {
      {"no conditions", "GET", {}, kMtime, proceed},
      {"range passes through", "GET", {{"Range", kRange}}, kMtime, proceed, kRange},

      {"If-Match tag", "GET", {{"If-Match", "\"x\""}}, kMtime, failed},
      {"If-Match weak tag", "GET", {{"If-Match", "W/\"x\""}}, kMtime, failed},
      {"If-Match star", "GET", {{"If-Match", "*"}}, kMtime, proceed},
      {"If-Match tag, star", "GET", {{"If-Match", "\"x\", *"}}, kMtime, proceed},
      {"If-Match unquoted, star", "GET", {{"If-Match", "x, *"}}, kMtime, failed},
      {"If-Match unterminated", "GET", {{"If-Match", "\"x"}}, kMtime, failed},
      {"If-Match empty is absent", "GET", {{"If-Match", ""}}, kMtime, proceed},
      {"If-Match first line only", "GET", {{"If-Match", "\"x\""}, {"If-Match", "*"}}, kMtime, failed},

      {"If-Unmodified-Since earlier", "PUT", {{"If-Unmodified-Since", kEarlier}}, kMtime, failed},
      {"If-Unmodified-Since fraction earlier", "GET", {{"If-Unmodified-Since", kJustBefore}}, kMtime, failed},
      {"If-Unmodified-Since same", "GET", {{"If-Unmodified-Since", kSame}}, kMtime, proceed},
      {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", kLater}}, kMtime, proceed},
      {"If-Unmodified-Since unparseable", "GET", {{"If-Unmodified-Since", "soon"}}, kMtime, proceed},
      {"If-Unmodified-Since, mtime unset", "GET", {{"If-Unmodified-Since", kEarlier}}, std::nullopt, proceed},
      {"If-Match star overrides If-Unmodified-Since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}},
       kMtime,
       proceed},
      {"If-Match tag fails before If-None-Match",
       "GET",
       {{"If-Match", "\"x\""}, {"If-None-Match", "*"}},
       kMtime,
       failed},

      {"If-None-Match star GET", "GET", {{"If-None-Match", "*"}}, kMtime, not_modified},
      {"If-None-Match star HEAD", "HEAD", {{"If-None-Match", "*"}}, kMtime, not_modified},
      {"If-None-Match star PUT", "PUT", {{"If-None-Match", "*"}}, kMtime, failed},
      {"If-None-Match star POST", "POST", {{"If-None-Match", "*"}}, kMtime, failed},
      {"If-None-Match tags then star", "GET", {{"If-None-Match", "\"a\" , *"}}, kMtime, not_modified},
      {"If-None-Match tag hides If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kLater}},
       kMtime,
       proceed},
      {"If-None-Match tag hides equal If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kSame}},
       kMtime,
       proceed},
      {"If-None-Match malformed before star",
       "GET",
       {{"If-None-Match", "bogus, *"}, {"If-Modified-Since", kSame}},
       kMtime,
       proceed},
      {"If-None-Match empty is absent",
       "GET",
       {{"If-None-Match", ""}, {"If-Modified-Since", kSame}},
       kMtime,
       not_modified},

      {"If-Modified-Since same GET", "GET", {{"If-Modified-Since", kSame}}, kMtime, not_modified},
      {"If-Modified-Since same HEAD", "HEAD", {{"If-Modified-Since", kSame}}, kMtime, not_modified},
      {"If-Modified-Since same POST", "POST", {{"If-Modified-Since", kSame}}, kMtime, proceed},
      {"If-Modified-Since later", "GET", {{"If-Modified-Since", kLater}}, kMtime, not_modified},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", kEarlier}}, kMtime, proceed},
      {"If-Modified-Since unparseable", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994"}}, kMtime, proceed},
      {"If-Modified-Since, mtime unset", "GET", {{"If-Modified-Since", kLater}}, std::nullopt, proceed},
      {"If-Modified-Since keeps the range",
       "GET",
       {{"If-Modified-Since", kEarlier}, {"Range", kRange}},
       kMtime,
       proceed,
       kRange},

      {"If-Range same date", "GET", {{"If-Range", kSame}, {"Range", kRange}}, kMtime, proceed, kRange},
      {"If-Range same date HEAD", "HEAD", {{"If-Range", kSame}, {"Range", kRange}}, kMtime, proceed, kRange},
      {"If-Range same second, fraction",
       "GET",
       {{"If-Range", "Sun, 06 Nov 1994 08:49:37.9 GMT"}, {"Range", kRange}},
       kMtime,
       proceed,
       kRange},
      {"If-Range earlier date", "GET", {{"If-Range", kEarlier}, {"Range", kRange}}, kMtime, proceed},
      {"If-Range later date", "GET", {{"If-Range", kLater}, {"Range", kRange}}, kMtime, proceed},
      {"If-Range tag", "GET", {{"If-Range", "\"x\""}, {"Range", kRange}}, kMtime, proceed},
      {"If-Range weak tag", "GET", {{"If-Range", "W/\"x\""}, {"Range", kRange}}, kMtime, proceed},
      {"If-Range unparseable", "GET", {{"If-Range", "whenever"}, {"Range", kRange}}, kMtime, proceed},
      {"If-Range ignored for POST",
       "POST",
       {{"If-Range", kLater}, {"Range", kRange}},
       kMtime,
       proceed,
       kRange},
      {"If-Range with no Range", "GET", {{"If-Range", kSame}}, kMtime, proceed},
      {"If-Range, unset mtime counts as the epoch",
       "GET",
       {{"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"Range", kRange}},
       std::nullopt,
       proceed,
       kRange},
      {"If-Range, unset mtime", "GET", {{"If-Range", kSame}, {"Range", kRange}}, std::nullopt, proceed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.note) + " (" + c.method + ")");
    http::HeaderMap h;
    // Repeated headers must not act as one joined list: a tag and a star on one If-Match line
    // proceed, but the same two values on two lines fail, since the first line alone counts.
    for (const auto& [name, value] : c.headers) h.add(name, value);
    const PreconditionResult got = evaluate_preconditions(c.method, h, c.mtime);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.range_text, c.range);
  }
}

}  // namespace
}  // namespace fileserver
