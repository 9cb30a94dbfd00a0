// The file systems below a served directory: the directory's own, whose
// kind is found once at start, and those mounted below it, found by their
// mount points in the process's mount table (read again whenever it has
// changed) and classified the first time one of their files is opened
// (again after every change of the table).
//
// A path opened on a loop stays on the directory's own file system
// (sys::open_cached); only a path that enters a mount below it needs this
// map: its open waits in the queue of the file system it enters, never in
// the directory's own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/descriptor.h"
#include "sys/storage_kind.h"

namespace sys {

// What one line of the mount table (/proc/self/mountinfo) says of a mount.
struct MountLine {
  std::uint64_t id = 0;      // the mount's id, as statx's STATX_MNT_ID gives it
  std::uint64_t device = 0;  // the file system's device (dev_t)
  std::string mount_point;   // absolute, escapes undone
  friend bool operator==(const MountLine&, const MountLine&) = default;
};

// Parses a line such as
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw
// (id, parent id, major:minor, root, mount point, ...); none when it is not
// one.
std::optional<MountLine> parse_mount_line(std::string_view line);

// The mount point as a path below root ("a/b" for /root/a/b), or none when
// the mount is not strictly below root. Both are absolute.
std::optional<std::string_view> below_root(std::string_view mount_point, std::string_view root);

class StorageMap {
 public:
  // root_fd: the served directory, open (O_PATH will do). Its file system
  // is classified here (fstatfs): the caller may wait on it at start.
  explicit StorageMap(int root_fd);
  StorageMap(const StorageMap&) = delete;
  StorageMap& operator=(const StorageMap&) = delete;

  // The served directory's file system.
  const FileStorage& root() const { return root_; }

  // The file system that path (below the root, without a leading "/")
  // enters when one of its leading parts is the mount point of another:
  // the one mounted deepest. Its kind is may_wait until a file of it was
  // opened. None when the path stays on the root's file system as far as
  // the mount table tells (a symbolic link may still lead elsewhere).
  std::optional<FileStorage> mount_entered(std::string_view path);

  // The storage of a file opened on a blocking thread by a path that left
  // the root's file system: the queue of its own file system, and its kind,
  // found with fstatfs the first time its mount is met and then kept with
  // the mount. Calls nothing that waits on a file system with valid
  // attributes besides that first fstatfs.
  FileStorage settle(int fd);

 private:
  struct Mount {
    std::uint64_t id = 0;
    std::uint64_t device = 0;
    std::string path;  // below the root
    std::optional<StorageKind> kind;
  };
  // Reads the mount table again when it has changed since the last read.
  // Under the lock.
  void refresh();
  void read_mounts();
  Mount* find_mount(std::uint64_t id, std::uint64_t device);

  FileStorage root_;
  std::uint64_t root_mount_id_ = 0;
  std::uint64_t root_device_ = 0;
  std::string root_path_;  // absolute, as the mount table writes paths; empty when unknown
  std::mutex mutex_;
  Descriptor mount_table_;        // /proc/self/mountinfo, polled for changes
  std::vector<Mount> mounts_;     // below the root, in the table's order
  std::uint64_t generation_ = 0;  // counts the readings of the table
};

}  // namespace sys
