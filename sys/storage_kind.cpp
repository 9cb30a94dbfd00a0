#include "sys/storage_kind.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>

namespace sys {

namespace {

// Types of file systems kept in memory, and of local block storage. Every
// other type may wait: FUSE_SUPER_MAGIC, NFS_SUPER_MAGIC, CIFS_SUPER_MAGIC,
// SMB2_SUPER_MAGIC, V9FS_MAGIC, CEPH_SUPER_MAGIC and any that is not named.
constexpr std::uint32_t kInMemoryTypes[] = {TMPFS_MAGIC, RAMFS_MAGIC};
constexpr std::uint32_t kLocalTypes[] = {
    EXT4_SUPER_MAGIC,  // ext2, ext3 and ext4 alike
    XFS_SUPER_MAGIC,
    BTRFS_SUPER_MAGIC,
    OVERLAYFS_SUPER_MAGIC,  // a container's root, over local layers
    F2FS_SUPER_MAGIC,
    0xca451a4e,  // bcachefs
    0x3153464a,  // jfs
    REISERFS_SUPER_MAGIC,
    NILFS_SUPER_MAGIC,
    SQUASHFS_MAGIC,
    EROFS_SUPER_MAGIC_V1,
    ISOFS_SUPER_MAGIC,
    UDF_SUPER_MAGIC,
    EXFAT_SUPER_MAGIC,
    MSDOS_SUPER_MAGIC,  // vfat too
    0x5346544e,         // ntfs3
    0x2fc12fc1,         // zfs
};

bool listed(const auto& types, std::uint32_t type) {
  for (std::uint32_t t : types) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

StorageKind storage_kind_of_type(std::uint64_t f_type) {
  // The magic numbers are 32 bits wide; f_type is a signed word.
  const auto type = static_cast<std::uint32_t>(f_type);
  if (listed(kInMemoryTypes, type)) return StorageKind::in_memory;
  if (listed(kLocalTypes, type)) return StorageKind::local;
  return StorageKind::may_wait;
}

StorageKind storage_kind_of(int fd) {
  struct statfs fs;
  int r;
  do {
    r = ::fstatfs(fd, &fs);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return StorageKind::may_wait;
  return storage_kind_of_type(static_cast<std::uint64_t>(fs.f_type));
}

IoResult read_without_waiting(const FileStorage& storage, int fd, std::span<char> to, std::int64_t offset) {
  switch (storage.kind) {
    case StorageKind::in_memory: return read_at(fd, to, offset);
    case StorageKind::local: return read_at_nowait(fd, to, offset);
    case StorageKind::may_wait: break;
  }
  return {0, std::make_error_code(std::errc::resource_unavailable_try_again)};
}

}  // namespace sys
