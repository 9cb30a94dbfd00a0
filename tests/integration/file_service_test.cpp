// The file service over the in-memory stream: paths, redirects, index
// pages, errors, methods and permissions, in a temporary tree.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "integration/file_requests.h"
#include "support/file_tree.h"
#include "support/reply.h"

using fileserver_testing::header_count;
using testing_support::Reply;

namespace {

constexpr std::int64_t kDirTime = 1000000000;  // Sun, 09 Sep 2001 01:46:40 GMT
// The same instant as kDirTime, written as HTTP date headers carry it. The tests compare it as
// text, so the two constants have to change together.
constexpr const char* kDirDate = "Sun, 09 Sep 2001 01:46:40 GMT";

// Gives each test its own tree and its own server on that tree. The root starts without an index
// page, docs holds one plain file and site holds an index page. Tests add further entries after
// the server exists and expect the next request to see them.
class FileService : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.mkdir("docs");
    tree.write("docs/a.txt", "alpha\n");
    tree.mkdir("site");
    tree.write("site/index.html", "<p>home</p>\n");
    // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT, the Last-Modified date that the index page test
    // expects.
    tree.set_mtime("site/index.html", 784111777);
    server = std::make_unique<fileserver_testing::FileServer>(tree.root());
  }
  // extra is raw header text, in which each line brings its own CRLF. no_body is set for a reply
  // that ends with its head, as a 304 does.
  testing_support::Reply request(std::string_view method, std::string_view target,
                                 std::string_view extra = {}, bool no_body = false) {
    return server->request(method, target, extra, no_body);
  }

  testing_support::FileTree tree;
  // Declared after tree, so it is destroyed first and the server never outlives the tree it
  // serves.
  std::unique_ptr<fileserver_testing::FileServer> server;
};

TEST_F(FileService, LocalRedirects) {
  // Each name holds a character that means something in a URL or cannot stand there unescaped, so
  // a Location built from the plain name would lead elsewhere.
  for (const char* dir : {"100%", "q?", "h#", "a:b", "sp ace", "caf\xc3\xa9", "*", "x&y"}) tree.mkdir(dir);
  tree.write("docs/c:d.txt", "c");
  tree.symlink("docs", "link");
  struct Case {
    std::string target;
    std::string location;
  };
  // Locations are relative to the requested path: "../a.txt" seen from /docs/a.txt/ is
  // /docs/a.txt. The index rule needs no such directory, as /nowhere shows, and an empty query is
  // dropped. "./a:b/" needs its prefix because "a:b/" would read as a URL with the scheme "a"; in
  // "../c:d.txt" the colon is not in the first segment, so nothing is added.
  const std::vector<Case> cases = {
      {"/index.html", "./"},
      {"/docs/index.html?lang=en", "./?lang=en"},
      {"/nowhere/index.html", "./"},
      {"/site/index.html", "./"},
      {"/docs", "docs/"},
      {"/docs?a=1", "docs/?a=1"},
      {"/docs?", "docs/"},
      {"/docs/a.txt/", "../a.txt"},
      {"/docs/a.txt/?x=%20", "../a.txt?x=%20"},
      {"/docs/c:d.txt/", "../c:d.txt"},
      {"/link", "link/"},
      // Names come back escaped, so that each survives the trip back.
      {"/100%25", "100%25/"},
      {"/q%3F", "q%3F/"},
      {"/h%23", "h%23/"},
      {"/a:b", "./a:b/"},
      {"/sp%20ace", "sp%20ace/"},
      {"/caf%C3%A9", "caf%C3%A9/"},
      {"/%2A", "%2A/"},
      {"/x&y", "x&y/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = request("GET", c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_EQ(header_count(r, "Content-Type"), 0u);
    EXPECT_EQ(r.body, "");
  }
}

// The index rule compares case: INDEX.HTML is served as a file of its own. Both spellings exist
// side by side, which needs a case-sensitive file system; otherwise the second write would replace
// the first and the body would be "lower".
TEST_F(FileService, NotRedirectedByTheIndexRule) {
  tree.write("docs/INDEX.HTML", "upper");
  tree.write("docs/index.html", "lower");
  const Reply upper = request("GET", "/docs/INDEX.HTML");
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.body, "upper");
  // A trailing "/" after a file is the canonical-slash rule, not the index rule.
  const Reply slash = request("GET", "/docs/index.html/");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.header("Location"), "../index.html");
}

TEST_F(FileService, IndexPageTakesThePlaceOfItsDirectory) {
  // Gives the directory a date other than its index page's, so that Last-Modified shows which of
  // the two the headers came from.
  tree.set_mtime("site", kDirTime);
  const Reply r = request("GET", "/site/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>home</p>\n");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  // Ranges count in the index page: bytes 0 to 2 are "<p>", so 3-6 is "home".
  const Reply range = request("GET", "/site/", "Range: bytes=3-6\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "home");
}

TEST_F(FileService, RootServesItsIndexOrItsListingAsTheTreeIsNow) {
  const Reply listed = request("GET", "/");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "<pre>\n<a href=\"docs/\">docs/</a>\n<a href=\"site/\">site/</a>\n</pre>\n");
  // Written after the first reply, so the second request passes only if neither the listing nor
  // the lack of an index page was remembered.
  tree.write("index.html", "root page");
  const Reply indexed = request("GET", "/");
  EXPECT_EQ(indexed.status, 200);
  EXPECT_EQ(indexed.body, "root page");
}

// With a directory named index.html, the reply lists what is inside that directory. A listing of
// nested itself would show "index.html/" instead of inner.txt.
TEST_F(FileService, IndexPageThatIsADirectoryIsListed) {
  tree.mkdir("nested");
  tree.mkdir("nested/index.html");
  tree.write("nested/index.html/inner.txt", "i");
  const Reply r = request("GET", "/nested/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n");
}

TEST_F(FileService, DirectoryListingAndItsModificationTime) {
  // Has to follow the writing of a.txt in SetUp, since creating an entry moves the directory's own
  // modification time.
  tree.set_mtime("docs", kDirTime);
  struct Case {
    std::string method;
    std::string headers;
    int status;
  };
  // The directory counts as unchanged when its time is not later than the date sent: :40 and :41
  // give 304, while :39 gives 200. The condition holds for GET and HEAD only, so POST gets the
  // page even with an equal date.
  const std::vector<Case> cases = {
      {"GET", "", 200},
      {"GET", std::string("If-Modified-Since: ") + kDirDate + "\r\n", 304},
      {"HEAD", std::string("If-Modified-Since: ") + kDirDate + "\r\n", 304},
      {"GET", "If-Modified-Since: Sun, 09 Sep 2001 01:46:41 GMT\r\n", 304},
      {"GET", "If-Modified-Since: Sun, 09 Sep 2001 01:46:39 GMT\r\n", 200},
      {"POST", std::string("If-Modified-Since: ") + kDirDate + "\r\n", 200},
      // Only If-Modified-Since is looked at for a directory.
      {"GET", "If-None-Match: *\r\nIf-Match: \"x\"\r\nRange: bytes=0-1\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    // A 304 has no body, so the reader is told not to wait for one.
    const Reply r = request(c.method, "/docs/", c.headers, c.status == 304);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(header_count(r, "Last-Modified"), 0u);
    } else {
      EXPECT_EQ(r.header("Last-Modified"), kDirDate);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, "<pre>\n<a href=\"a.txt\">a.txt</a>\n</pre>\n");
    }
  }
}

// Binds a socket file at path; the returned descriptor keeps it bound.
int bind_socket_file(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path that does not fit together with its closing NUL is left unbound, and the caller still
  // gets a descriptor to close. The NUL itself comes from the zeroed structure, as the copy below
  // brings none.
  if (path.size() >= sizeof a.sun_path) return fd;
  std::copy(path.begin(), path.end(), a.sun_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot bind " << path;
  return fd;
}

TEST_F(FileService, ErrorReplies) {
  // A link to itself can never be resolved, so opening it fails with ELOOP, which is not a "not
  // found" error.
  tree.symlink("loop", "loop");
  tree.symlink("missing-target", "dangling");
  const int sock = bind_socket_file(tree.path("sock"));
  struct Case {
    std::string target;
    int status;
  };
  // Whatever names nothing that can be served gives 404; other failures give 500. The 300-letter
  // name is over the usual limit of 255 bytes for one name, so it fails as too long and not as
  // missing.
  const std::vector<Case> cases = {
      {"/missing", 404},
      {"/docs/missing/deeper", 404},
      {"/docs/a.txt/x", 404},  // runs through a regular file
      {"/dangling", 404},
      {"/sock", 404},  // exists, cannot be opened, is no directory
      {"/%00", 500},
      {"/docs/a.txt%00.jpg", 500},  // must not reach the file before the NUL
      {"/docs/%00/a.txt", 500},
      {"/loop", 500},
      {"/loop/x", 500},
      {"/" + std::string(300, 'n'), 500},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters to keep the 300-letter target out of failure messages.
    SCOPED_TRACE(c.target.substr(0, 40));
    const Reply r = request("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 404 ? "404 page not found\n" : "500 Internal Server Error\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header_count(r, "Last-Modified"), 0u);
  }
  ::close(sock);
}

TEST_F(FileService, EveryMethodIsServedAlikeAndNothingIsWritten) {
  struct stat before;
  ASSERT_EQ(::stat(tree.path("docs/a.txt").c_str(), &before), 0);
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    SCOPED_TRACE(method);
    // The extra text ends the header block itself and adds a four-byte body, so that PUT and its
    // like bring content that could be stored.
    const Reply r = request(method, "/docs/a.txt", "Content-Length: 4\r\n\r\nnewX");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "alpha\n");
  }
  struct stat after;
  ASSERT_EQ(::stat(tree.path("docs/a.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Nanoseconds are compared too, because a rewrite within the same second would leave tv_sec
  // equal.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(FileService, LinksLeadingOutsideAndDotNamesAreServed) {
  testing_support::FileTree outside;
  outside.write("payload.bin", "outside text");
  // The link and its target have different extensions, so the Content-Type below shows which name
  // decided it.
  tree.symlink(outside.path("payload.bin"), "inside.txt");
  const Reply linked = request("GET", "/inside.txt");
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(linked.body, "outside text");
  EXPECT_EQ(linked.header("Content-Type"), "text/plain; charset=utf-8");  // from the link's name

  tree.write(".profile", "export A=1\n");
  const Reply dot = request("GET", "/.profile");
  EXPECT_EQ(dot.status, 200);
  EXPECT_EQ(dot.body, "export A=1\n");
}

// Only CONNECT brings a path that is not canonical this far (the router
// redirects every other method); the file service serves its cleaned form.
TEST_F(FileService, PathsAreCleanedBelowTheRoot) {
  // Steps above the root stay at the root, so /../../docs/a.txt is docs/a.txt. %2e%2e is decoded
  // before the cleaning and counts as "..".
  for (const char* target : {"/docs/../docs/a.txt", "/../../docs/a.txt", "//docs///a.txt", "/docs/./a.txt",
                             "/docs/%2e%2e/docs/a.txt"}) {
    SCOPED_TRACE(target);
    const Reply r = request("CONNECT", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "alpha\n");
  }
  // The slash rules look at the path as sent.
  const Reply dir = request("CONNECT", "/docs/.");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.header("Location"), "./");
  // Cleaned, this is docs/a.txt, but as sent it ends in "." and not in "/", so the rule for a
  // slash after a file does not apply.
  const Reply file = request("CONNECT", "/docs/a.txt/.");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "alpha\n");
  // The index rule too goes by the ending of the path as sent.
  const Reply index = request("CONNECT", "/site/../site/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.header("Location"), "./");
}

// Sends each target in a GET request, each on a new connection, to the
// file service for root in a child process without privileges, so that
// permissions hold even when the tests run as root; returns the replies.
std::vector<Reply> get_without_privileges(const std::string& root, const std::vector<std::string>& targets) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups go first and the user id last, since a process that has given up root may no longer
    // change its groups. When any step fails the child ends without a reply, so no test runs with
    // rights it should not have. A run that is not root skips this and keeps its own user.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(1);
    {
      // The replies go back one after another, as they came.
      fileserver_testing::FileServer server(root);
      for (const std::string& target : targets) {
        const std::string raw = server.request("GET", target).raw;
        // The parent splits the stream by reply, so a partly written one would spoil those behind
        // it; the child stops instead.
        if (::write(fds[1], raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) ::_exit(1);
      }
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read until the child ends its side, for at most 5 s.
  std::string out;
  // One deadline for all replies together; each round waits only for what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // The check for time left comes before poll, because a negative timeout would make poll wait
    // without end.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      ADD_FAILURE() << "the child did not finish";
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero means that no write end is open any more, which is why the parent closed its own copy
    // before the loop. If fork failed, this happens at once.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The guard matters: after a failed fork pid is -1, and kill(-1) would signal every process it
  // may reach. A child that has already ended stays a zombie until waitpid, so the signal does no
  // harm.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    ADD_FAILURE() << "no child";
  }
  std::vector<Reply> replies;
  // take_reply removes one reply from the front of out. The result has one entry per target even
  // if the child sent fewer; only a failed pipe gives an empty list.
  for (std::size_t i = 0; i < targets.size(); ++i) replies.push_back(testing_support::take_reply(out));
  return replies;
}

TEST(FileServicePermissions, RefusedEntriesGive403AndAnUnreadableIndexLeavesTheListing) {
  testing_support::FileTree tree;
  // The child may run as another user, who has to be able to pass through the root of the tree.
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  tree.write("secret.txt", "s");
  ASSERT_EQ(::chmod(tree.path("secret.txt").c_str(), 0), 0);
  tree.mkdir("locked");
  tree.write("locked/x.txt", "x");
  // Modes are taken away only after the contents are written, since a test that is not root could
  // not create x.txt afterwards.
  ASSERT_EQ(::chmod(tree.path("locked").c_str(), 0), 0);
  tree.mkdir("noread");  // may be passed through, not listed
  tree.write("noread/ok.txt", "ok");
  // The owner loses read permission too, because without root the child is still the owner of the
  // tree.
  ASSERT_EQ(::chmod(tree.path("noread").c_str(), 0311), 0);
  tree.mkdir("guarded");
  tree.write("guarded/index.html", "hidden");
  ASSERT_EQ(::chmod(tree.path("guarded/index.html").c_str(), 0), 0);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/secret.txt", 403, "403 Forbidden\n"},
      {"/locked/", 403, "403 Forbidden\n"},
      {"/locked/x.txt", 403, "403 Forbidden\n"},
      {"/noread/", 403, "403 Forbidden\n"},
      {"/noread/ok.txt", 200, "ok"},
      {"/guarded/", 200, "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n"},
  };
  std::vector<std::string> targets;
  for (const Case& c : cases) targets.push_back(c.target);
  const std::vector<Reply> replies = get_without_privileges(tree.root(), targets);
  // Stops here when there was no pipe, before the loop indexes an empty list.
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Reply& r = replies[i];
    SCOPED_TRACE(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
