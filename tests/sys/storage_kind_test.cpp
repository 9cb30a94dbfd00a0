#include "sys/storage_kind.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/file_tree.h"
#include "sys/descriptor.h"
#include "sys/io.h"

namespace {

using sys::StorageKind;

// f_type as fstatfs gives it: a signed word, so a magic number with its top
// bit set comes sign-extended.
std::uint64_t as_f_type(std::uint32_t magic) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(magic)));
}

TEST(StorageKind, ByTheFileSystemsType) {
  const struct {
    const char* name;
    std::uint32_t magic;
    StorageKind kind;
  } cases[] = {
      {"tmpfs", TMPFS_MAGIC, StorageKind::in_memory},
      {"ramfs (top bit set)", RAMFS_MAGIC, StorageKind::in_memory},
      {"ext4", EXT4_SUPER_MAGIC, StorageKind::local},
      {"xfs", XFS_SUPER_MAGIC, StorageKind::local},
      {"btrfs", BTRFS_SUPER_MAGIC, StorageKind::local},
      {"overlay", OVERLAYFS_SUPER_MAGIC, StorageKind::local},
      {"fuse", FUSE_SUPER_MAGIC, StorageKind::may_wait},
      {"nfs", NFS_SUPER_MAGIC, StorageKind::may_wait},
      {"cifs (top bit set)", CIFS_SUPER_MAGIC, StorageKind::may_wait},
      {"smb2 (top bit set)", SMB2_SUPER_MAGIC, StorageKind::may_wait},
      {"9p", V9FS_MAGIC, StorageKind::may_wait},
      {"ceph", CEPH_SUPER_MAGIC, StorageKind::may_wait},
      {"proc", PROC_SUPER_MAGIC, StorageKind::may_wait},
      {"unknown", 0x12345678, StorageKind::may_wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::storage_kind_of_type(as_f_type(c.magic)), c.kind);
    EXPECT_EQ(sys::storage_kind_of_type(c.magic), c.kind);
  }
}

TEST(StorageKind, OfAnOpenFile) {
  testing_support::FileTree tree;
  const sys::Descriptor dir(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs fs {};
  ASSERT_EQ(::fstatfs(dir.get(), &fs), 0);
  EXPECT_EQ(sys::storage_kind_of(dir.get()),
            sys::storage_kind_of_type(static_cast<std::uint64_t>(fs.f_type)));
  EXPECT_EQ(sys::storage_kind_of(-1), StorageKind::may_wait) << "what cannot be told may wait";
}

TEST(StorageKind, ReadsOnALoopAsTheStorageAllows) {
  testing_support::FileTree tree;
  const std::string content = "read without waiting";
  const sys::Descriptor file(::open(tree.write("f", content).c_str(), O_RDONLY | O_CLOEXEC));
  char out[64];
  const struct {
    StorageKind kind;
    std::size_t count;  // the file's pages are in memory: it was just written
    bool must_wait;
  } cases[] = {
      {StorageKind::in_memory, content.size(), false},
      {StorageKind::local, content.size(), false},
      {StorageKind::may_wait, 0, true},
  };
  // preadv2's RWF_NOWAIT is the local form; a file system kept in memory
  // may not know it.
  const bool on_local_storage = sys::storage_kind_of(file.get()) == StorageKind::local;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    if (c.kind == StorageKind::local && !on_local_storage) continue;
    const sys::IoResult r = sys::read_without_waiting({sys::device_queue(1), c.kind}, file.get(), out, 0);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(sys::must_wait_for_storage(r.error), c.must_wait);
    if (!c.must_wait) {
      EXPECT_EQ(std::string(out, r.count), content);
    }
  }
}

// Opens on a loop stay on the directory's mount; a path into another mount
// is left to a blocking thread, which opens it only where it may leave the
// directory's mount.
TEST(StorageKind, OpensWithoutWaitingStayOnTheirMount) {
  const sys::Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat top {
  }, proc{};
  ASSERT_EQ(::fstat(root.get(), &top), 0);
  if (::stat("/proc/self", &proc) != 0 || proc.st_dev == top.st_dev) GTEST_SKIP() << "no /proc mounted here";
  std::error_code error;
  EXPECT_EQ(sys::open_cached(root.get(), "proc/version", O_RDONLY, error), -1);
  EXPECT_TRUE(sys::must_wait_for_storage(error)) << error.message();
  error.clear();
  EXPECT_EQ(sys::open_within_mount(root.get(), "proc/version", O_RDONLY, error), -1);
  EXPECT_TRUE(sys::crosses_mount(error)) << error.message();
  error.clear();
  const sys::Descriptor opened(sys::open_at(root.get(), "proc/version", O_RDONLY, error));
  EXPECT_TRUE(opened) << error.message();
}

}  // namespace
