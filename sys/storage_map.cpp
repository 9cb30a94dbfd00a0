#include "sys/storage_map.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

namespace sys {

namespace {

// The next field of a mount table line, separated by single spaces.
std::string_view next_field(std::string_view& line) {
  const std::size_t space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  return field;
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The table writes a space, a tab, a line feed and a backslash in a path as
// \040, \011, \012 and \134.
std::string unescape_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4) {
      const std::string_view digits = text.substr(i + 1, 3);
      unsigned value = 0;
      if (digits.find_first_not_of("01234567") == std::string_view::npos &&
          std::from_chars(digits.data(), digits.data() + 3, value, 8).ec == std::errc() && value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The id of the mount the descriptor's file is on and its file system's
// device. The status is asked without bringing it up to date (which could
// wait on a server), and for the mount id alone: no file system needs to be
// asked for that.
bool mount_of(int fd, std::uint64_t& id, std::uint64_t& device) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) return false;
  device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0;
  return true;
}

}  // namespace

std::optional<MountLine> parse_mount_line(std::string_view line) {
  MountLine out;
  std::uint64_t parent = 0;
  unsigned major = 0, minor = 0;
  const std::string_view id = next_field(line);
  const std::string_view parent_id = next_field(line);
  const std::string_view numbers = next_field(line);
  next_field(line);  // the root of the mount within its file system
  const std::string_view mount_point = next_field(line);
  const std::size_t colon = numbers.find(':');
  if (!parse_number(id, out.id) || !parse_number(parent_id, parent) || colon == std::string_view::npos ||
      !parse_number(numbers.substr(0, colon), major) || !parse_number(numbers.substr(colon + 1), minor) ||
      !mount_point.starts_with('/')) {
    return std::nullopt;
  }
  out.device = makedev(major, minor);
  out.mount_point = unescape_path(mount_point);
  return out;
}

std::optional<std::string_view> below_root(std::string_view mount_point, std::string_view root) {
  if (root.empty() || root.front() != '/') return std::nullopt;
  if (root != "/") {
    if (!mount_point.starts_with(root)) return std::nullopt;
    mount_point.remove_prefix(root.size());
  }
  if (!mount_point.starts_with('/') || mount_point.size() < 2) return std::nullopt;
  return mount_point.substr(1);
}

StorageMap::StorageMap(int root_fd) {
  root_.kind = storage_kind_of(root_fd);
  struct stat st {};
  if (::fstat(root_fd, &st) == 0) root_device_ = st.st_dev;
  std::uint64_t device = 0;
  if (mount_of(root_fd, root_mount_id_, device)) root_device_ = device;
  root_.queue = device_queue(root_device_);
  // The directory's path as the mount table writes it (relative to this
  // process's root).
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", root_fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target && target[0] == '/') root_path_.assign(target, n);
  mount_table_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  std::lock_guard lock(mutex_);
  read_mounts();
}

void StorageMap::refresh() {
  if (!mount_table_) return;
  // The table reports a change as an exceptional condition, once.
  pollfd p{mount_table_.get(), POLLPRI, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) read_mounts();
}

void StorageMap::read_mounts() {
  if (!mount_table_ || root_path_.empty()) return;
  std::string text;
  char chunk[16384];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(mount_table_.get(), chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  std::vector<Mount> fresh;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::optional<MountLine> mount = parse_mount_line(line);
    if (!mount) continue;
    const std::optional<std::string_view> path = below_root(mount->mount_point, root_path_);
    if (!path) continue;
    // Classified anew: the kernel hands a freed mount id and device number
    // out again, so a mount made since may look like one that went.
    fresh.push_back(Mount{mount->id, mount->device, std::string(*path), std::nullopt});
  }
  mounts_ = std::move(fresh);
  ++generation_;
}

StorageMap::Mount* StorageMap::find_mount(std::uint64_t id, std::uint64_t device) {
  for (Mount& m : mounts_) {
    if (m.id == id && m.device == device) return &m;
  }
  return nullptr;
}

std::optional<FileStorage> StorageMap::mount_entered(std::string_view path) {
  std::lock_guard lock(mutex_);
  refresh();
  const Mount* entered = nullptr;
  for (const Mount& m : mounts_) {
    const bool leads_in =
        path.starts_with(m.path) && (path.size() == m.path.size() || path[m.path.size()] == '/');
    // The deepest mount point; of two at one place, the later (on top).
    if (leads_in && (!entered || m.path.size() >= entered->path.size())) entered = &m;
  }
  if (!entered) return std::nullopt;
  return FileStorage{device_queue(entered->device), entered->kind.value_or(StorageKind::may_wait)};
}

FileStorage StorageMap::settle(int fd) {
  std::uint64_t id = 0, device = 0;
  if (!mount_of(fd, id, device)) return FileStorage{queues::unknown_mount, StorageKind::may_wait};
  if (id != 0 && id == root_mount_id_ && device == root_device_) return root_;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    refresh();
    if (const Mount* m = find_mount(id, device); m && m->kind)
      return FileStorage{device_queue(device), *m->kind};
    generation = generation_;
  }
  const StorageKind kind = storage_kind_of(fd);
  std::lock_guard lock(mutex_);
  refresh();
  // Kept only for the mount the file is on: not when the table changed meanwhile.
  if (Mount* m = find_mount(id, device); m && generation == generation_) m->kind = kind;
  return FileStorage{device_queue(device), kind};
}

}  // namespace sys
