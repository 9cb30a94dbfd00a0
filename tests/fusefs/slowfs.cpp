// A tiny read-only file system whose storage is as slow as a test wants it:
//
//   slowfs MOUNTPOINT gate        every lookup and every read of a file waits
//                                 until the test lets it through
//   slowfs MOUNTPOINT delay MS    every lookup and every read of a file is
//                                 answered MS milliseconds after it arrived
//
// It holds the files d00/f00.txt .. d15/f15.txt, each alone in its directory:
// the kernel lets only one lookup at a time wait in a directory of a FUSE
// mount, so files that share one could not all be seen blocked at once. Each
// file has 100,000 bytes made of 16-byte lines that spell their file and
// their own offset, so any piece of a reply can be checked by eye:
//
//   offset 0      "07:000000000000\n"   (file d07/f07.txt)
//   offset 16     "07:000000000016\n"
//   ...
//   offset 99984  "07:000000099984\n"
//
// Standard output: "mounted" once the mount is in place; in gate mode also
// "blocked lookup fNN.txt" and "blocked read fNN.txt OFFSET SIZE" as each
// operation starts to wait. Standard input, in gate mode: "open lookup" answers the
// waiting lookups and lets every later one through at once, "open read" does
// the same for reads, "open" for both; the end of input counts as "open", so
// a test that dies never leaves a reader stuck. Directory lookups, opens,
// attributes and listings are answered at once. Entries and attributes expire at once, so every
// request a server makes reaches here.
//
// Replies are deferred rather than slept on: the kernel's thread keeps taking
// requests while earlier ones wait, so any number of operations can be
// blocked at the same time with one thread serving the mount.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFiles = 16;
constexpr off_t kFileSize = 100000;
constexpr off_t kLine = 16;
// Inode 1 is the root, then come the directories, then their files.
constexpr fuse_ino_t kFirstDir = 2;
constexpr fuse_ino_t kFirstFile = kFirstDir + kFiles;
constexpr time_t kModified = 1700000000;

using Clock = std::chrono::steady_clock;

std::string file_name(int file) {
  char name[16];
  std::snprintf(name, sizeof name, "f%02d.txt", file);
  return name;
}

std::string dir_name(int dir) {
  char name[16];
  std::snprintf(name, sizeof name, "d%02d", dir);
  return name;
}

bool is_dir(fuse_ino_t ino) { return ino >= kFirstDir && ino < kFirstDir + kFiles; }
bool is_file(fuse_ino_t ino) { return ino >= kFirstFile && ino < kFirstFile + kFiles; }
int index_of(fuse_ino_t ino) { return static_cast<int>(is_dir(ino) ? ino - kFirstDir : ino - kFirstFile); }

// The inode `name` stands for in directory `parent`, or 0.
fuse_ino_t find_entry(fuse_ino_t parent, const std::string& name) {
  for (int i = 0; i < kFiles; ++i) {
    if (parent == FUSE_ROOT_ID && name == dir_name(i)) return kFirstDir + i;
    if (parent == kFirstDir + static_cast<fuse_ino_t>(i) && name == file_name(i)) return kFirstFile + i;
  }
  return 0;
}

// Bytes [offset, offset + out.size()) of a file's content.
void fill_content(int file, off_t offset, std::string& out) {
  char line[kLine + 1];
  for (std::size_t at = 0; at < out.size();) {
    off_t pos = offset + static_cast<off_t>(at);
    off_t start = pos - pos % kLine;
    std::snprintf(line, sizeof line, "%02d:%012lld\n", file, static_cast<long long>(start));
    std::size_t skip = static_cast<std::size_t>(pos - start);
    std::size_t n = std::min(out.size() - at, static_cast<std::size_t>(kLine) - skip);
    std::memcpy(out.data() + at, line + skip, n);
    at += n;
  }
}

struct stat attributes(fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  st.st_uid = 0;
  st.st_gid = 0;
  st.st_mtime = st.st_atime = st.st_ctime = kModified;
  if (!is_file(ino)) {
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = kFileSize;
    st.st_blocks = (kFileSize + 511) / 512;
  }
  return st;
}

// An operation whose reply is held back.
struct Pending {
  fuse_req_t req;
  bool read;         // a read, else a lookup
  std::string name;  // the looked-up name, or the file read
  fuse_ino_t ino;    // the file read, or the directory of the lookup
  off_t offset;
  std::size_t size;
  bool gated;  // waits for the test; otherwise due at `due`
  Clock::time_point due;
};

struct State {
  bool gate = false;  // gate mode, else delay mode
  std::chrono::milliseconds delay{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Pending> pending;
  bool lookups_open = false;  // gate mode: lookups no longer wait
  bool reads_open = false;
  bool stopping = false;
};

State state;

void reply_entry(fuse_req_t req, fuse_ino_t parent, const std::string& name) {
  fuse_entry_param entry{};
  entry.ino = find_entry(parent, name);
  if (entry.ino == 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  entry.attr = attributes(entry.ino);
  entry.attr_timeout = 0;
  entry.entry_timeout = 0;
  fuse_reply_entry(req, &entry);
}

void answer(const Pending& op) {
  if (!op.read) {
    reply_entry(op.req, op.ino, op.name);
    return;
  }
  std::string bytes;
  if (op.offset < kFileSize) {
    bytes.resize(std::min<std::size_t>(op.size, static_cast<std::size_t>(kFileSize - op.offset)));
    fill_content(index_of(op.ino), op.offset, bytes);
  }
  fuse_reply_buf(op.req, bytes.data(), bytes.size());
}

// Holds the reply back: until the test releases it (gate mode) or for the
// delay. Called on the session's thread.
void defer(Pending op) {
  std::unique_lock lock(state.mutex);
  if (state.gate && !(op.read ? state.reads_open : state.lookups_open)) {
    op.gated = true;
    if (op.read) {
      std::printf("blocked read %s %lld %zu\n", op.name.c_str(), static_cast<long long>(op.offset), op.size);
    } else {
      std::printf("blocked lookup %s\n", op.name.c_str());
    }
    std::fflush(stdout);
  } else {
    op.gated = false;
    op.due = Clock::now() + (state.gate ? std::chrono::milliseconds(0) : state.delay);
  }
  state.pending.push_back(std::move(op));
  state.changed.notify_all();
}

// Sends the replies that are due, in the order they fell due.
void run_answerer() {
  std::unique_lock lock(state.mutex);
  while (!state.stopping) {
    auto now = Clock::now();
    std::vector<Pending> due;
    auto next = Clock::time_point::max();
    auto keep = std::partition(state.pending.begin(), state.pending.end(),
                               [&](const Pending& op) { return op.gated || op.due > now; });
    for (auto it = keep; it != state.pending.end(); ++it) due.push_back(std::move(*it));
    state.pending.erase(keep, state.pending.end());
    for (const Pending& op : state.pending) {
      if (!op.gated) next = std::min(next, op.due);
    }
    if (!due.empty()) {
      lock.unlock();
      std::stable_sort(due.begin(), due.end(),
                       [](const Pending& a, const Pending& b) { return a.due < b.due; });
      for (const Pending& op : due) answer(op);
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      state.changed.wait(lock);
    } else {
      state.changed.wait_until(lock, next);
    }
  }
}

// Lets the waiting lookups and/or reads through, and the later ones too.
void open_gate(bool lookups, bool reads) {
  std::lock_guard lock(state.mutex);
  auto now = Clock::now();
  for (Pending& op : state.pending) {
    if (op.gated && (op.read ? reads : lookups)) {
      op.gated = false;
      op.due = now;
    }
  }
  state.lookups_open |= lookups;
  state.reads_open |= reads;
  state.changed.notify_all();
}

void run_commands() {
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    std::string command(line, strcspn(line, "\r\n"));
    if (command == "open" || command == "open lookup" || command == "open read") {
      open_gate(command != "open read", command != "open lookup");
    } else if (!command.empty()) {
      std::fprintf(stderr, "slowfs: unknown command \"%s\" (open, open lookup, open read)\n",
                   command.c_str());
    }
  }
  open_gate(true, true);
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent == FUSE_ROOT_ID) {
    reply_entry(req, parent, name);
  } else {
    defer(Pending{req, false, name, parent, 0, 0, false, {}});
  }
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID && !is_dir(ino) && !is_file(ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st = attributes(ino);
  fuse_reply_attr(req, &st, 0);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (!is_file(ino)) {
    fuse_reply_err(req, EISDIR);
  } else if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
  } else {
    // Pages cached by an earlier open are dropped: every open reads anew.
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
  }
}

void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  defer(Pending{req, true, file_name(index_of(ino)), ino, offset, size, false, {}});
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID && !is_dir(ino)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  // Entry k of ".", "..", then d00 .. d15 in the root or the one file of a
  // directory; each entry's offset is the next k.
  off_t count = ino == FUSE_ROOT_ID ? 2 + kFiles : 3;
  std::vector<char> buf(size);
  std::size_t used = 0;
  for (off_t k = offset; k < count; ++k) {
    std::string name = k == 0                ? "."
                       : k == 1              ? ".."
                       : ino == FUSE_ROOT_ID ? dir_name(static_cast<int>(k - 2))
                                             : file_name(index_of(ino));
    struct stat st {};
    st.st_ino = k < 2 ? ino : ino == FUSE_ROOT_ID ? kFirstDir + (k - 2) : kFirstFile + index_of(ino);
    st.st_mode = k < 2 || ino == FUSE_ROOT_ID ? S_IFDIR : S_IFREG;
    std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &st, k + 1);
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

int usage() {
  std::fprintf(stderr, "usage: slowfs MOUNTPOINT gate | slowfs MOUNTPOINT delay MS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[2];
  if (mode == "gate" && argc == 3) {
    state.gate = true;
  } else if (mode == "delay" && argc == 4) {
    char* end = nullptr;
    long ms = std::strtol(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || ms < 0) return usage();
    state.delay = std::chrono::milliseconds(ms);
  } else {
    return usage();
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // auto_unmount: a helper unmounts as soon as this process ends, however it
  // ends. allow_other: servers that drop to another user read here as well.
  std::string options = "ro,fsname=slowfs,subtype=slowfs,auto_unmount";
  if (geteuid() == 0) options += ",allow_other";
  char arg0[] = "slowfs", dash_o[] = "-o";
  std::vector<char*> args_v = {arg0, dash_o, options.data()};
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(args_v.size()), args_v.data());

  fuse_lowlevel_ops ops{};
  ops.lookup = on_lookup;
  ops.getattr = on_getattr;
  ops.open = on_open;
  ops.read = on_read;
  ops.readdir = on_readdir;

  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (!session) return 1;
  if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[1]) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  std::printf("mounted\n");
  std::fflush(stdout);

  std::thread answerer(run_answerer);
  if (state.gate) std::thread(run_commands).detach();
  int status = fuse_session_loop(session);

  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
    state.changed.notify_all();
  }
  answerer.join();
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  std::fflush(stdout);
  // The command reader may still wait on standard input: end without running
  // destructors under it.
  // The loop returns 0 once unmounted, the signal's number when stopped by
  // one, and a negative error when the mount failed.
  std::_Exit(status >= 0 ? 0 : 1);
}
