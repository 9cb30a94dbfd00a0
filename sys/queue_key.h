// The queue a blocking call waits in. Each file system (device) has its own,
// so that one whose calls never return holds up only its own; a few queues
// of their own take work that belongs to no one file system.
#pragma once

#include <cstdint>

namespace sys {

struct QueueKey {
  std::uint64_t value = 0;
  friend bool operator==(QueueKey, QueueKey) = default;
};

// The queue of the file system on device dev (a dev_t: its major and minor
// numbers never reach the top byte).
constexpr QueueKey device_queue(std::uint64_t dev) { return {dev}; }

// Queues of their own, above every device number.
namespace queues {
// The first load of the content-type databases.
inline constexpr QueueKey type_databases{0xff00'0000'0000'0001};
// Opens of paths that cross into a mount the mount table does not name
// (a symbolic link into another file system, a mount made this moment).
inline constexpr QueueKey unknown_mount{0xff00'0000'0000'0002};
}  // namespace queues

}  // namespace sys
