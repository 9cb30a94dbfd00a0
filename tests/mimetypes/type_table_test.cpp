/*
 * Exercises the extension-to-type table against fixture databases: which files it reads, which
 * entry wins, and how loading behaves on faults and under concurrent first lookups. Databases
 * writes the fixtures and then builds a table over six fixed paths; the parameterized tests feed
 * it rows of file contents and expected answers. Loading is lazy, so fixtures have to be in place
 * before the first lookup, and load_runs shows that it happened once. The concurrency tests put a
 * named pipe in place of the globs file, which holds the loading up until the test writes.
 */
#include "mimetypes/type_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mimetypes/database_lines.h"
#include "support/file_tree.h"
#include "support/waiting_thread.h"

namespace mimetypes {
namespace {

using testing::HasSubstr;

// The six database slots in the order the table tries them.
enum Slot { globs_a, globs_b, types_a, types_b, types_c, types_d, slot_count };
// Indexed by Slot, so the order has to follow the enum; a new slot without a name would leave a
// null pointer here.
constexpr const char* slot_names[slot_count] = {"globs_a", "globs_b", "types_a",
                                                "types_b", "types_c", "types_d"};

constexpr std::string_view as_directory = "<directory>";  // fixture marker: make the path a directory

// A table over fixture files in a temporary directory; slots without content
// do not exist.
class Databases {
 public:
  // Fixtures are written first and the table is built last, in the body, which is why table_ is a
  // pointer. Empty content still creates a file, and that differs from an absent slot: an empty
  // globs file ends the search.
  explicit Databases(const std::map<Slot, std::string>& files) {
    for (const auto& [slot, content] : files) {
      if (content == as_directory) {
        std::filesystem::create_directory(dir_.path(slot_names[slot]));
      } else {
        dir_.write(slot_names[slot], content);
      }
    }
    table_ = std::make_unique<TypeTable>(
        std::vector<std::string>{path(globs_a), path(globs_b)},
        std::vector<std::string>{path(types_a), path(types_b), path(types_c), path(types_d)});
  }
  std::string path(Slot slot) const { return dir_.path(slot_names[slot]); }
  TypeTable& table() { return *table_; }

 private:
  // Declared before table_, so it outlives the table whose paths point into it.
  testing_support::FileTree dir_;
  std::unique_ptr<TypeTable> table_;
};

// An empty want means the extension is unknown. ext is passed as written, so it carries its own
// dot; "css" without one finds nothing.
struct Lookup {
  std::string ext;
  std::string_view want;
};

struct TableCase {
  const char* name;
  std::map<Slot, std::string> files;
  std::vector<Lookup> lookups;
};

constexpr std::string_view css = "text/css; charset=utf-8";
constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view js = "text/javascript; charset=utf-8";

// The rows rest on two entries per extension, the exact form and a lower-case one tried after it.
// Once *.HTML is stored, .HTML matches exactly and .Html falls to the replaced lower-case entry,
// but .html still matches its own built-in. Globs keep the first type for an exact form, and the
// first globs file that exists ends the search, so types files are then not used. Among types
// files a later line replaces earlier ones and built-ins.
const TableCase table_cases[] = {
    {"built-ins without any database",
     {},
     {{".css", css},
      {".JPG", "image/jpeg"},
      {".Html", html},
      {".wasm", "application/wasm"},
      {".txt", ""},
      {"", ""},
      {"css", ""},
      {".cs", ""},
      {".csss", ""}}},

    // Globs files.
    {"empty first globs file ends the search",
     {{globs_a, ""}, {globs_b, "50:text/x-b:*.b\n"}, {types_a, "text/x-t t\n"}},
     {{".b", ""}, {".t", ""}, {".css", css}}},
    {"absent first globs file passes to the second",
     {{globs_b, "50:text/x-b:*.b\n"}, {types_a, "text/x-t t\n"}},
     {{".b", "text/x-b; charset=utf-8"}, {".t", ""}}},
    {"first globs line for an extension wins",
     {{globs_a, "50:text/x-first:*.foo\n50:text/x-second:*.foo\n"}},
     {{".foo", "text/x-first; charset=utf-8"}, {".FOO", "text/x-first; charset=utf-8"}}},
    {"globs never replace a built-in written the same way",
     {{globs_a, "50:application/x-js:*.js\n50:image/x-png:*.png\n"}},
     {{".js", js}, {".png", "image/png"}, {".PNG", "image/png"}}},
    {"upper-case glob replaces only the lower-case entry",
     {{globs_a, "50:text/x-shout:*.HTML\n"}},
     {{".HTML", "text/x-shout; charset=utf-8"}, {".Html", "text/x-shout; charset=utf-8"}, {".html", html}}},
    {"globs lines that store nothing",
     {{globs_a,
       "#50:text/x-a:*.a\n:text/x-b:*.b\n50:text/x-c:*\n50:text/x-d:d.*\n50:text/x-e\n"
       "50:text/:*.f\n"}},
     {{".a", ""}, {".b", ""}, {"", ""}, {".*", ""}, {"d.*", ""}, {".e", ""}, {".f", ""}}},
    {"invalid type leaves the extension free for a later line",
     {{globs_a, "50:text/:*.bad\n50:text/x-ok:*.bad\n"}},
     {{".bad", "text/x-ok; charset=utf-8"}}},
    {"flags field is ignored and non-text types are kept",
     {{globs_a, "50:application/X-Foo:*.foo:cs\n50:text/x-bar:*.bar:cs:x\n"}},
     {{".foo", "application/X-Foo"}, {".FOO", "application/X-Foo"}, {".bar", "text/x-bar; charset=utf-8"}}},
    {"exact forms differ, the lower-case entry is the last stored",
     {{globs_a, "50:text/x-a:*.Foo\n50:text/x-b:*.foo\n50:text/x-c:*.FOO\n"}},
     {{".Foo", "text/x-a; charset=utf-8"},
      {".foo", "text/x-b; charset=utf-8"},
      {".FOO", "text/x-c; charset=utf-8"},
      {".fOO", "text/x-c; charset=utf-8"}}},
    {"globs lines ending in crlf",
     {{globs_a, "50:text/x-crlf:*.crlf\r\n50:image/x-last:*.last\r"}},
     {{".crlf", "text/x-crlf; charset=utf-8"}, {".last", "image/x-last"}}},
    {"glob characters are literal",
     {{globs_a, "50:text/x-c:*.[ch]\n50:text/x-q:*.?\n"}},
     {{".[ch]", "text/x-c; charset=utf-8"}, {".c", ""}, {".?", "text/x-q; charset=utf-8"}, {".x", ""}}},

    // Types files.
    {"types files replace built-ins",
     {{types_a, "application/x-javascript js mjs\ntext/x-css css\n"}},
     {{".js", "application/x-javascript"},
      {".mjs", "application/x-javascript"},
      {".css", "text/x-css; charset=utf-8"},
      {".html", html}}},
    {"types comment ends the line",
     {{types_a, "text/x-a a1 a2 # a3 a4\n# text/x-c c1\ntext/x-d\ntext/x-e #e1\n"}},
     {{".a1", "text/x-a; charset=utf-8"},
      {".a2", "text/x-a; charset=utf-8"},
      {".a3", ""},
      {".a4", ""},
      {".c1", ""},
      {".e1", ""}}},
    {"types kept as written",
     {{types_a, "Text/x-up up\ntext/x-cs;charset=latin1 cs\nTEXT/X-ALL all\n"}},
     {{".up", "Text/x-up"}, {".cs", "text/x-cs;charset=latin1"}, {".all", "TEXT/X-ALL"}}},
    {"invalid types store none of their extensions",
     {{types_a, "text/ i1 i1b\n/plain i2\ntext/a/b i3\ntext/plain;foo i4\n"}},
     {{".i1", ""}, {".i1b", ""}, {".i2", ""}, {".i3", ""}, {".i4", ""}}},
    {"last types line wins, within and across files",
     {{types_a, "image/x-one dup over\nimage/x-two dup\n"},
      {types_c, "image/x-three over\n"},
      {types_d, "image/x-four other\n"}},
     {{".dup", "image/x-two"}, {".over", "image/x-three"}, {".other", "image/x-four"}}},
    {"types extensions in upper case and Unicode",
     {{types_a, "text/x-big BIG\ntext/x-accent \xC3\x89T\xC3\x89\n"}},
     {{".BIG", "text/x-big; charset=utf-8"},
      {".big", "text/x-big; charset=utf-8"},
      {".Big", "text/x-big; charset=utf-8"},
      {".\xC3\x89T\xC3\x89", "text/x-accent; charset=utf-8"},
      {".\xC3\xA9t\xC3\xA9", "text/x-accent; charset=utf-8"},
      {".\xC3\x89t\xC3\xA9", "text/x-accent; charset=utf-8"}}},
    {"long extensions go through the same lower-casing",
     {{types_a, "image/x-long VeryLongExtension\n"}},
     {{".verylongextension", "image/x-long"}, {".VERYLONGEXTENSION", "image/x-long"}, {".verylongext", ""}}},
    {"types split at Unicode white space",
     {{types_a, "image/x-nb\xC2\xA0nb1\xE2\x80\x83nb2\n"}},
     {{".nb1", "image/x-nb"}, {".nb2", "image/x-nb"}}},
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class TypeTableTest : public testing::TestWithParam<TableCase> {};

TEST_P(TypeTableTest, AnswersFromBuiltInsAndDatabases) {
  const TableCase& c = GetParam();
  Databases databases(c.files);
  for (const Lookup& lookup : c.lookups) {
    EXPECT_EQ(databases.table().lookup(lookup.ext), lookup.want)
        << "extension " << testing::PrintToString(lookup.ext);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, TypeTableTest, testing::ValuesIn(table_cases),
                         [](const testing::TestParamInfo<TableCase>& info) {
                           std::string name;
                           for (char ch : std::string_view(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(TypeTable, LoadsAtTheFirstLookupOnlyAndOnce) {
  testing_support::FileTree dir;
  const std::string globs = dir.path("globs2");
  // Built while the file does not exist yet: the constructor must not settle what the file holds,
  // or .early would be missing below.
  TypeTable table({globs}, {});
  dir.write("globs2", "50:image/x-early:*.early\n");  // in place before the first lookup
  EXPECT_EQ(table.load_runs(), 0u);
  // Even an empty extension, which has no type, starts the loading.
  EXPECT_EQ(table.lookup(""), "");
  EXPECT_EQ(table.load_runs(), 1u);
  dir.write("globs2", "50:image/x-late:*.late\n");  // changes after loading are not seen
  EXPECT_EQ(table.lookup(".early"), "image/x-early");
  EXPECT_EQ(table.lookup(".late"), "");
  EXPECT_EQ(table.load_runs(), 1u);
}

// loaded_lookup has three answers: nullopt while nothing is loaded, an empty text for an extension
// known to have no type, and the type itself. Before the loading even the built-in .css gives
// nullopt.
TEST(TypeTable, LoadedLookupAnswersOnlyAfterTheLoadingAndNeverStartsIt) {
  testing_support::FileTree dir;
  dir.write("globs2", "50:image/x-early:*.early\n");
  TypeTable table({dir.path("globs2")}, {});
  EXPECT_EQ(table.loaded_lookup(".early"), std::nullopt);
  EXPECT_EQ(table.loaded_lookup(".css"), std::nullopt);
  EXPECT_EQ(table.load_runs(), 0u);
  EXPECT_EQ(table.lookup(".css"), css);
  EXPECT_EQ(table.loaded_lookup(".early"), "image/x-early");
  EXPECT_EQ(table.loaded_lookup(".EARLY"), "image/x-early");
  EXPECT_EQ(table.loaded_lookup(".none"), "");  // known to be unknown, not "not loaded"
  EXPECT_EQ(table.load_runs(), 1u);
}

// A line padded with a trailing field to exactly n bytes.
std::string globs_line_of_length(std::string_view head, std::size_t n) {
  // The padding goes into the field after the glob, which the table ignores, so only the length
  // changes. n must exceed the length of head, or resize would cut the entry itself.
  std::string line(head);
  line += ':';
  line.resize(n, 'p');
  return line;
}

TEST(TypeTable, ReadsALineOfTheLongestLength) {
  // The line reaches the limit exactly without its newline, and the .after entry shows that
  // reading goes on behind it.
  const std::string line = globs_line_of_length("50:image/x-long:*.long", max_line_length);
  Databases databases({{globs_a, line + "\n50:image/x-after:*.after\n"}});
  EXPECT_EQ(databases.table().lookup(".long"), "image/x-long");
  EXPECT_EQ(databases.table().lookup(".after"), "image/x-after");
}

struct FaultCase {
  const char* name;
  std::map<Slot, std::string> files;
  Slot faulty;
  std::string message;          // part of the fault's message
  std::vector<Lookup> lookups;  // answers after the fault
};

// One byte over the limit. It has to be defined above fault_cases, whose rows copy it while they
// are initialised in order of definition.
const std::string too_long = std::string(max_line_length + 1, 'x');

const FaultCase fault_cases[] = {
    {"globs line one byte too long",
     {{globs_a, "50:image/x-before:*.before\n" + too_long + "\n50:image/x-after:*.after\n"},
      {globs_b, "50:image/x-b:*.b\n"}},
     globs_a,
     "line 2 is longer than 65535 bytes",
     {{".before", "image/x-before"}, {".after", ""}, {".b", ""}, {".css", css}}},
    {"types line too long stops every later file",
     {{types_a, "image/x-a a\n" + too_long}, {types_b, "image/x-b b\n"}},
     types_a,
     "line 2 is longer",
     {{".a", "image/x-a"}, {".b", ""}, {".js", js}}},
    {"globs path is a directory",
     {{globs_a, std::string(as_directory)}, {globs_b, "50:image/x-b:*.b\n"}, {types_a, "image/x-t t\n"}},
     globs_a,
     "read error: is a directory",
     {{".b", ""}, {".t", ""}, {".png", "image/png"}}},
    {"types path is a directory",
     {{types_a, "image/x-a a\n"}, {types_b, std::string(as_directory)}, {types_c, "image/x-c c\n"}},
     types_b,
     "is a directory",
     {{".a", "image/x-a"}, {".c", ""}}},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class TypeTableFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(TypeTableFaultTest, ThrowsOnceThenAnswersWithWhatWasStored) {
  const FaultCase& c = GetParam();
  Databases databases(c.files);
  try {
    // .css is built in and still throws, because the first lookup loads before it answers.
    databases.table().lookup(".css");
    ADD_FAILURE() << "the first lookup did not report the fault";
  } catch (const LoadFault& fault) {
    EXPECT_THAT(fault.what(), HasSubstr(databases.path(c.faulty)));
    EXPECT_THAT(fault.what(), HasSubstr(c.message));
  }
  // A faulted loading has ended too: both lookups answer from what it stored.
  for (const Lookup& lookup : c.lookups) {
    // Asked before lookup, so the faulted loading alone must have made the table ready to answer.
    EXPECT_EQ(databases.table().loaded_lookup(lookup.ext), lookup.want) << "extension " << lookup.ext;
    EXPECT_EQ(databases.table().lookup(lookup.ext), lookup.want) << "extension " << lookup.ext;
  }
  EXPECT_EQ(databases.table().load_runs(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, TypeTableFaultTest, testing::ValuesIn(fault_cases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           std::string name;
                           for (char ch : std::string_view(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// Many first lookups at once, with the loading held up on a named pipe until
// every lookup is under way.
struct ConcurrentRun {
  std::vector<std::string> answers;  // "fault" for a lookup that threw
  std::size_t load_runs;
  int answered_while_held;
  bool loaded_while_held;  // loaded_lookup answered while the loading was held
};

// Opening a pipe for reading blocks until a writer appears, so the lookup that loads stops there
// and the others wait for it. The function then samples the state, opens the write end, sends the
// content and closes it, which gives the loader its end of file. Without the pipe the loading
// could finish before the other threads had begun.
ConcurrentRun run_first_lookups(const std::string& globs_content) {
  using namespace std::chrono_literals;
  constexpr int lookups = 16;
  testing_support::FileTree dir;
  const std::string fifo = dir.path("globs2");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TypeTable table({fifo}, {});

  std::atomic<int> started{0};
  std::atomic<int> answered{0};
  std::vector<std::string> answers(lookups);
  std::vector<std::atomic<pid_t>> tids(lookups);
  std::vector<std::thread> threads;
  for (int i = 0; i < lookups; ++i) {
    threads.emplace_back([&, i] {
      // Stored before started is raised, so once started reaches 16 every tid can be read.
      tids[i] = testing_support::current_tid();
      ++started;
      // An exception leaving a thread function would end the process, so the fault is turned into
      // an answer.
      try {
        answers[i] = std::string(table.lookup(".foo"));
      } catch (const LoadFault&) {
        answers[i] = "fault";
      }
      // Raised last: a lookup counts only after its answer is in place.
      ++answered;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (started < lookups && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Every lookup waits: the loading's for the pipe's writer, the others for
  // the loading.
  for (int i = 0; i < lookups; ++i) {
    EXPECT_TRUE(testing_support::wait_until_in_syscall(tids[i])) << "lookup " << i << " never waited";
  }
  // Both samples have to come before the write end opens, since from then on the loading may
  // finish.
  const int answered_while_held = answered;
  // This call must return at once; waiting for the loading here would hang, as this thread is the
  // one that feeds the pipe.
  const bool loaded_while_held = table.loaded_lookup(".foo").has_value();

  // The loader holds the read end open once it runs; a write end opens only then.
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    // Without O_NONBLOCK the open would block until a reader came. With it the open fails while
    // there is none, and the loop tries again until the deadline.
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(fd, 0) << "the loading never opened the globs file";
  if (fd >= 0) {
    // Room for the whole content, so the write never waits on the loader.
    EXPECT_GE(::fcntl(fd, F_SETPIPE_SZ, 256 * 1024), static_cast<int>(globs_content.size()));
    // fd is non-blocking, so a full pipe would cut the write short. The fault run sends 20 + 65536
    // + 1 = 65557 bytes, just over the usual Linux pipe capacity of 65536.
    EXPECT_EQ(::write(fd, globs_content.data(), globs_content.size()),
              static_cast<ssize_t>(globs_content.size()));
    ::close(fd);
  }
  // A second loading would wait on the pipe for ever; give it an empty one.
  while (answered < lookups && std::chrono::steady_clock::now() < deadline) {
    // This open fails while the pipe has no reader. A second loading gets an empty file from it
    // and shows up in load_runs instead of hanging the test.
    const int extra = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (extra >= 0) ::close(extra);
    std::this_thread::sleep_for(1ms);
  }
  for (auto& thread : threads) thread.join();
  return {answers, table.load_runs(), answered_while_held, loaded_while_held};
}

TEST(TypeTableConcurrency, OneLoadingAndNoAnswerBeforeItEnds) {
  const ConcurrentRun run = run_first_lookups("50:text/x-foo:*.foo\n");
  EXPECT_EQ(run.answered_while_held, 0);
  EXPECT_FALSE(run.loaded_while_held);
  EXPECT_EQ(run.load_runs, 1u);
  EXPECT_THAT(run.answers, testing::Each(std::string("text/x-foo; charset=utf-8")));
}

TEST(TypeTableConcurrency, OnlyTheLoadingLookupSeesTheFault) {
  // The good line comes before the long one, so .foo is stored before the fault and the waiting
  // lookups can still answer.
  const ConcurrentRun run = run_first_lookups("50:text/x-foo:*.foo\n" + too_long + "\n");
  EXPECT_EQ(run.answered_while_held, 0);
  EXPECT_EQ(run.load_runs, 1u);
  std::vector<std::string> sorted = run.answers;
  // Any of the threads may be the loader, so the position of its answer is unknown; sorting puts
  // "fault" ahead of the "text/" answers.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> want(sorted.size(), "text/x-foo; charset=utf-8");
  want.front() = "fault";
  EXPECT_EQ(sorted, want);
}

TEST(TypeByExtension, AnswersBuiltInTypesOnThisHost) {
  // The host's databases may add types, but never change a built-in written
  // the same way when they are globs files; ".css" is also in every common
  // mime.types with the same type.
  EXPECT_EQ(type_by_extension(".css"), css);
  // Equal pointers show that both calls return the same stored text, not a copy for each call.
  EXPECT_EQ(type_by_extension(".css").data(), type_by_extension(".css").data());
  // Relies on the lookups above having done the loading.
  EXPECT_EQ(loaded_type_by_extension(".css"), css);
}

}  // namespace
}  // namespace mimetypes
