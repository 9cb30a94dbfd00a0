/*
 * Checks how a line of the mount table is parsed, how a mount point is expressed relative to a
 * root, and how a StorageMap keeps up with real mounts and unmounts. The last needs privileges and
 * changes mounts, so it runs in a forked child with its own mount namespace. The child sends back
 * a text through a pipe, and the parent turns it into a pass, a failure or a skip.
 */
#include "sys/storage_map.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/file_tree.h"
#include "sys/descriptor.h"

namespace {

TEST(MountLine, Parsed) {
  const struct {
    const char* line;
    std::optional<sys::MountLine> want;
  } cases[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
       sys::MountLine{36, makedev(98, 0), "/mnt2"}},
      {"120 27 0:52 / /srv/www/slow rw,nosuid,nodev,relatime - fuse.slowfs slowfs ro,user_id=0",
       sys::MountLine{120, makedev(0, 52), "/srv/www/slow"}},
      // Space, tab, line feed and backslash are written as octal escapes.
      {"7 1 259:3 / /srv/my\\040site\\011x\\012y\\134z rw - xfs /dev/nvme0n1p3 rw",
       sys::MountLine{7, makedev(259, 3), "/srv/my site\tx\ny\\z"}},
      // A backslash that starts no escape stays.
      {"7 1 8:1 / /a\\9b rw - ext4 /dev/sda1 rw", sys::MountLine{7, makedev(8, 1), "/a\\9b"}},
      {"", std::nullopt},
      {"36 35 98:0 /mnt1", std::nullopt},
      {"x 35 98:0 / /mnt rw - ext4 /dev/sda rw", std::nullopt},
      {"36 35 98 / /mnt rw - ext4 /dev/sda rw", std::nullopt},
      {"36 35 98:z / /mnt rw - ext4 /dev/sda rw", std::nullopt},
      {"36 35 98:0 / mnt rw - ext4 /dev/sda rw", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sys::parse_mount_line(c.line), c.want);
  }
}

// A shared prefix is not enough, it has to end at a path component: "/srv/wwwx/a" starts with
// "/srv/www", but an 'x' follows where a slash is needed.
TEST(MountLine, BelowTheRoot) {
  const struct {
    const char* mount_point;
    const char* root;
    std::optional<std::string_view> want;
  } cases[] = {
      {"/srv/www/slow", "/srv/www", "slow"},
      {"/srv/www/a/b", "/srv/www", "a/b"},
      {"/srv/www", "/srv/www", std::nullopt},     // the root itself
      {"/srv/wwwx/a", "/srv/www", std::nullopt},  // beside it
      {"/srv", "/srv/www", std::nullopt},         // above it
      {"/proc", "/", "proc"},
      {"/", "/", std::nullopt},
      {"/srv/www/a", "", std::nullopt},  // root unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mount_point) + " below " + c.root);
    EXPECT_EQ(sys::below_root(c.mount_point, c.root), c.want);
  }
}

// Runs check in a child of its own, in a mount namespace of its own, and
// returns what it reported ("" when all held); nullopt when the child could
// not have one (not root).
std::optional<std::string> in_mount_namespace(std::string (*check)(const std::string&),
                                              const std::string& dir) {
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::alarm(20);
    // The new namespace starts with the propagation settings of the old one, so without MS_PRIVATE
    // the mounts made by check could spread back to the host. Exit status 77 tells the parent that
    // the namespace was refused, as distinct from a failed check.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    const std::string failure = check(dir);
    if (!failure.empty() && ::write(report[1], failure.data(), failure.size()) < 0) ::_exit(2);
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(report[1]);
  // Read to the end before waiting: a child blocked on a full pipe would never exit. The end comes
  // because the parent has closed its own write end.
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  // Statuses 0 and 1 come from a finished check, whose text says the rest. Anything else, such as
  // death by the alarm after 20 seconds or a failed write of the report, becomes a failure text
  // here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    return "the child ended with status " + std::to_string(status);
  return text;
}

std::string describe(const std::optional<sys::FileStorage>& s) {
  if (!s) return "none";
  return "queue " + std::to_string(s->queue.value) + " kind " + std::to_string(static_cast<int>(s->kind));
}

// Mounts made and removed below the root while the map is in use: each
// path finds the file system it enters, classified the first time one of
// its files is opened, and found anew once the mount changed.
std::string follow_mounts(const std::string& dir) {
  const std::string root = dir + "/root", mnt = root + "/mnt";
  if (::mkdir(root.c_str(), 0755) != 0 || ::mkdir(mnt.c_str(), 0755) != 0) return "cannot make the tree";
  const sys::Descriptor root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  sys::StorageMap map(root_fd.get());
  struct stat st {};
  ::fstat(root_fd.get(), &st);
  if (map.root().queue != sys::device_queue(st.st_dev) ||
      map.root().kind != sys::storage_kind_of(root_fd.get()))
    return "the root's file system: " + describe(map.root());
  if (map.mount_entered("mnt/f"))
    return "a mount point before the mount: " + describe(map.mount_entered("mnt/f"));

  if (::mount("first", mnt.c_str(), "tmpfs", 0, nullptr) != 0) return "cannot mount tmpfs";
  ::stat(mnt.c_str(), &st);
  // The kind expected at first is may_wait even though tmpfs is in memory, since no file of the
  // mount has been settled yet.
  const sys::FileStorage first{sys::device_queue(st.st_dev), sys::StorageKind::may_wait};
  auto entered = map.mount_entered("mnt/f");
  if (!entered || entered->queue != first.queue || !entered->may_wait())
    return "the mount, not yet classified: " + describe(entered);
  if (map.mount_entered("mntx/f") || map.mount_entered("mn"))
    return "a path beside the mount point entered it";
  if (!map.mount_entered("mnt")) return "the mount point itself";
  {
    // Settling an open file is what classifies its mount. The descriptor is closed straight after,
    // as an open file would make the umount below fail as busy.
    const int fd = ::open((mnt + "/f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const sys::FileStorage settled = map.settle(fd);
    ::close(fd);
    if (settled.queue != first.queue || settled.kind != sys::StorageKind::in_memory)
      return "a file of the mount: " + describe(settled);
  }
  entered = map.mount_entered("mnt/f");
  if (!entered || entered->kind != sys::StorageKind::in_memory)
    return "the mount, classified: " + describe(entered);
  if (map.settle(root_fd.get()).queue != map.root().queue) return "a file of the root settles on the root's";

  if (::umount(mnt.c_str()) != 0) return "cannot unmount";
  if (map.mount_entered("mnt/f"))
    return "the mount point after the unmount: " + describe(map.mount_entered("mnt/f"));
  // The second mount is in memory too, so finding may_wait again shows that the kind learned for
  // the first was not carried over to the same path.
  if (::mount("second", mnt.c_str(), "ramfs", 0, nullptr) != 0) return "cannot mount ramfs";
  ::stat(mnt.c_str(), &st);
  entered = map.mount_entered("mnt/f");
  if (!entered || entered->queue != sys::device_queue(st.st_dev) || !entered->may_wait())
    return "a new mount at the same place, found anew: " + describe(entered);
  ::umount(mnt.c_str());
  return "";
}

TEST(StorageMap, FollowsMountsBelowTheRoot) {
  testing_support::FileTree tree;
  const std::optional<std::string> failure = in_mount_namespace(follow_mounts, tree.root());
  // No value means the check could not run, while an empty text means that it ran and all held.
  if (!failure) GTEST_SKIP() << "needs root for a mount namespace";
  EXPECT_EQ(*failure, "");
}

}  // namespace
