/*
 * Pins how a media type string is parsed and which text is stored for it. The stored text is
 * checked by one parameterized test that compares decide_stored_type with a table row, so a new
 * rule needs only a new row in the matching group. The outcome is one of three: no value for
 * malformed text, the input unchanged, or a re-formatted text type with lower-case names in sorted
 * order. parse_media_type is checked on its own at the end, since the stored text does not show
 * the parsed form of input kept as written.
 */
#include "mimetypes/media_type.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace mimetypes {
namespace {

// One input and the exact text to store. A missing want differs from a kept input: "text" has no
// slash and is still stored as "text", while "text/" gives nullopt.
struct StoredCase {
  const char* type_text;
  std::optional<std::string> want;  // nullopt: not a valid media type
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StoredCase. The std::string makes the printer show quoted, escaped text; a bare const char*
// would print its address as well.
void PrintTo(const StoredCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.type_text));
}

class StoredTypeTest : public testing::TestWithParam<StoredCase> {};

// Comparing whole optionals checks validity and text at once. For "text/plain; z=1; A=2" the names
// become z and a, the missing charset is added, and sorting puts it between them: a=2,
// charset=utf-8, z=1.
TEST_P(StoredTypeTest, StoresTheTypeAsTheDatabaseEntryRuleSays) {
  const StoredCase& c = GetParam();
  EXPECT_EQ(decide_stored_type(c.type_text), c.want) << "type text: \"" << c.type_text << '"';
}

// Text types without a charset get charset=utf-8 and are re-formatted.
INSTANTIATE_TEST_SUITE_P(
    CharsetAdded, StoredTypeTest,
    testing::Values(StoredCase{"text/plain", "text/plain; charset=utf-8"},
                    StoredCase{"text/X-Foo", "text/x-foo; charset=utf-8"},
                    StoredCase{"text/plain;", "text/plain; charset=utf-8"},
                    StoredCase{"text/plain ; ", "text/plain; charset=utf-8"},
                    StoredCase{"text/plain; charset=\"\"", "text/plain; charset=utf-8"},
                    StoredCase{"text/plain; z=1; A=2", "text/plain; a=2; charset=utf-8; z=1"},
                    StoredCase{"text/plain;format=Flowed", "text/plain; charset=utf-8; format=Flowed"}));

// Anything else is kept byte for byte.
INSTANTIATE_TEST_SUITE_P(
    KeptAsWritten, StoredTypeTest,
    testing::Values(StoredCase{"Text/plain", "Text/plain"}, StoredCase{"TEXT/PLAIN", "TEXT/PLAIN"},
                    StoredCase{"text/plain;charset=iso-8859-1", "text/plain;charset=iso-8859-1"},
                    StoredCase{"text/html; charset=UTF-8", "text/html; charset=UTF-8"},
                    StoredCase{"application/JSON", "application/JSON"},
                    StoredCase{"image/svg+xml", "image/svg+xml"},
                    StoredCase{"application/x-foo; q=\"a b\"", "application/x-foo; q=\"a b\""},
                    StoredCase{" text/plain", " text/plain"}, StoredCase{"text", "text"}));

// Values that are no token are quoted, escaped or percent-encoded.
INSTANTIATE_TEST_SUITE_P(
    ValueForms, StoredTypeTest,
    testing::Values(StoredCase{"text/plain; a=\"x y\"", "text/plain; a=\"x y\"; charset=utf-8"},
                    StoredCase{"text/plain; a=\"tok\"", "text/plain; a=tok; charset=utf-8"},
                    StoredCase{"text/plain; a=\"q\\\"b\"", "text/plain; a=\"q\\\"b\"; charset=utf-8"},
                    StoredCase{"text/plain; a=\"x\\\\y\"", "text/plain; a=\"x\\\\y\"; charset=utf-8"},
                    // A backslash before a non-separator is an ordinary byte.
                    StoredCase{"text/plain; a=\"x\\y\"", "text/plain; a=\"x\\\\y\"; charset=utf-8"},
                    StoredCase{"text/plain; a=\"\"", "text/plain; a=\"\"; charset=utf-8"},
                    StoredCase{"text/plain; a=\"x\ty\"", "text/plain; a=\"x\ty\"; charset=utf-8"},
                    StoredCase{"text/plain; a=\"caf\xC3\xA9 *'%\"",
                               "text/plain; a*=utf-8''caf%C3%A9%20%2A%27%25; charset=utf-8"},
                    StoredCase{"text/plain; a=\"x\x7F\"", "text/plain; a*=utf-8''x%7F; charset=utf-8"}));

// Extended values and continuations merge under the base name.
INSTANTIATE_TEST_SUITE_P(
    ExtendedParameters, StoredTypeTest,
    testing::Values(
        StoredCase{"text/plain; title*=utf-8''%C3%A9t%C3%A9",
                   "text/plain; charset=utf-8; title*=utf-8''%C3%A9t%C3%A9"},
        StoredCase{"text/plain; title*=US-ASCII'en'a%2Fb", "text/plain; charset=utf-8; title=\"a/b\""},
        StoredCase{"text/plain; title*=iso-8859-1''%E9", "text/plain; charset=utf-8"},
        StoredCase{"text/plain; title*=utf-8''%E", "text/plain; charset=utf-8"},
        StoredCase{"text/plain; t*0=\"ab\"; t*1=cd", "text/plain; charset=utf-8; t=abcd"},
        StoredCase{"text/plain; t*1=cd; t*0=ab", "text/plain; charset=utf-8; t=abcd"},
        StoredCase{"text/plain; t*0*=us-ascii'en'a%20b; t*1*=%21", "text/plain; charset=utf-8; t=\"a b!\""},
        StoredCase{"text/plain; t*0=a; t*2=c", "text/plain; charset=utf-8; t=a"},
        StoredCase{"text/plain; t*0*=utf-8''%01", "text/plain; charset=utf-8; t*=utf-8''%01"},
        StoredCase{"text/plain; charset*=utf-8''latin1", "text/plain; charset*=utf-8''latin1"}));

// A fault here rejects the whole type, unlike a bad extended value such as title*=utf-8''%E, which
// loses only that parameter. Names are compared after lower-casing, so A=1 and a=2 are duplicates,
// and so are two pieces numbered t*0. One trailing semicolon is accepted above, a second is not.
INSTANTIATE_TEST_SUITE_P(
    Invalid, StoredTypeTest,
    testing::Values(
        StoredCase{"", std::nullopt}, StoredCase{"text/", std::nullopt}, StoredCase{"/plain", std::nullopt},
        StoredCase{"text/plain/x", std::nullopt}, StoredCase{"text/pl ain", std::nullopt},
        StoredCase{"te(xt/plain", std::nullopt}, StoredCase{"text/plain; charset", std::nullopt},
        StoredCase{"text/plain; a=", std::nullopt}, StoredCase{"text/plain; =1", std::nullopt},
        StoredCase{"text/plain; a=b c", std::nullopt}, StoredCase{"text/plain;;", std::nullopt},
        StoredCase{"text/plain; a=1; a=2", std::nullopt}, StoredCase{"text/plain; A=1; a=2", std::nullopt},
        StoredCase{"text/plain; t*0=a; t*0=b", std::nullopt},
        StoredCase{"text/plain; a=\"open", std::nullopt}, StoredCase{"text/plain; a=\"x\ry\"", std::nullopt},
        StoredCase{"text/plain; a=\"x\ny\"", std::nullopt},
        StoredCase{"application/x-foo; a=\"x\\", std::nullopt}));

TEST(ParseMediaType, LowerCasesTypeAndNamesButNotValues) {
  // White space around the type, the names, the equals sign and the values is dropped, and the
  // quotes come off "UTF-8".
  const auto media = parse_media_type("  Text/HTML ;  Charset = \"UTF-8\" ; Level=A ");
  // Has to be fatal: the lines below dereference the optional.
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->type, "text/html");
  const std::map<std::string, std::string> want{{"charset", "UTF-8"}, {"level", "A"}};
  EXPECT_EQ(media->params, want);
}

}  // namespace
}  // namespace mimetypes
