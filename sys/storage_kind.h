// What the storage under a file may make a call wait for, and so where the
// call may be made: on an event loop, or on a blocking thread of the file
// system's own queue.
#pragma once

#include <cstdint>
#include <span>

#include "sys/io.h"
#include "sys/queue_key.h"

namespace sys {

enum class StorageKind : std::uint8_t {
  // Kept in memory (tmpfs, ramfs): nothing to wait for.
  in_memory,
  // Block storage of this machine (ext4, xfs, btrfs, overlay and the like):
  // a call may wait on the disk, which the non-blocking forms tell
  // (openat2 with RESOLVE_CACHED, preadv2 with RWF_NOWAIT, cachestat).
  local,
  // Behind a server or a process (FUSE, NFS, SMB, 9p, ceph) or of a type
  // not known here: any call, an open, a status or a close included, may
  // wait for any time, and the non-blocking forms cannot tell.
  may_wait,
};

// The kind of a file system by its type (fstatfs's f_type).
StorageKind storage_kind_of_type(std::uint64_t f_type);

// The kind of the file system of the open descriptor (fstatfs, which may
// wait on that file system: on a blocking thread, unless it is known to be
// local). may_wait when it cannot be told.
StorageKind storage_kind_of(int fd);

// Where an open file lives: the queue of its file system's blocking calls,
// and what its calls may wait for.
struct FileStorage {
  QueueKey queue{};
  StorageKind kind = StorageKind::local;

  // Whether every call on the file is to be made on a blocking thread.
  bool may_wait() const { return kind == StorageKind::may_wait; }
};

// Reads to.size() bytes of the file at offset as far as it can on a loop:
// all of them from memory, what the page cache holds from local storage,
// none from storage that may wait. It stops with an error for which
// must_wait_for_storage holds where the rest is to be read on a blocking
// thread (of storage.queue); fewer bytes without an error at the end of the
// file.
IoResult read_without_waiting(const FileStorage& storage, int fd, std::span<char> to, std::int64_t offset);

}  // namespace sys
