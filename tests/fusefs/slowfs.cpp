// A tiny read-only file system whose storage is as slow as a test wants it:
//
//   slowfs MOUNTPOINT gate [OPTION...]       the slow operations wait until
//                                            the test lets them through
//   slowfs MOUNTPOINT delay MS [OPTION...]   the slow operations are answered
//                                            MS milliseconds after they arrived
//
// Options:
//   slow=OP,...   the slow operations, of lookup, open, getattr, read and
//                 flush (the flush of a close); default lookup,read. In gate
//                 mode they wait from the start; "hold" makes more wait.
//   cache=S       names and attributes stay valid S seconds, as a network
//                 file system keeps them (default 0: they expire at once,
//                 so every request a server makes reaches here)
//
// It holds the files d00/f00.txt .. d31/f31.txt, each alone in its directory:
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
// "blocked OP NAME" as each operation starts to wait (NAME: the file or
// directory; "blocked read NAME OFFSET SIZE" for reads). Standard input, in
// gate mode, one command a line:
//   hold OP...   later operations of these kinds wait ("holding" once so)
//   open OP...   the waiting ones are let through, and later ones pass
//   open         the same for every kind
//   expire       the kernel's copy of every attribute expires now (the next
//                status of a file is asked of the file system; "expired"
//                once done)
// The end of input counts as "open", so a test that dies never leaves a
// reader stuck. What is not slow is answered at once.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFiles = 32;
constexpr off_t kFileSize = 100000;
constexpr off_t kLine = 16;
// Inode 1 is the root, then come the directories, then their files.
constexpr fuse_ino_t kFirstDir = 2;
constexpr fuse_ino_t kFirstFile = kFirstDir + kFiles;
constexpr time_t kModified = 1700000000;

using Clock = std::chrono::steady_clock;

enum Op : unsigned { kLookup, kOpen, kGetattr, kRead, kFlush, kOps };
constexpr const char* kOpNames[kOps] = {"lookup", "open", "getattr", "read", "flush"};

// The set of operations a list such as "lookup,read" or "open flush" names;
// false when it names something else.
bool parse_ops(const std::string& text, unsigned& out) {
  std::string list = text;
  std::replace(list.begin(), list.end(), ',', ' ');
  std::istringstream words(list);
  out = 0;
  for (std::string word; words >> word;) {
    const auto it = std::find_if(std::begin(kOpNames), std::end(kOpNames),
                                 [&](const char* name) { return word == name; });
    if (it == std::end(kOpNames)) return false;
    out |= 1u << (it - std::begin(kOpNames));
  }
  return true;
}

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

// The name an inode goes by in the events.
std::string name_of(fuse_ino_t ino) {
  if (is_file(ino)) return file_name(index_of(ino));
  if (is_dir(ino)) return dir_name(index_of(ino));
  return "/";
}

// The inode `name` stands for in directory `parent`, or 0.
fuse_ino_t find_entry(fuse_ino_t parent, const std::string& name) {
  for (int i = 0; i < kFiles; ++i) {
    if (parent == FUSE_ROOT_ID && name == dir_name(i)) return kFirstDir + i;
    if (parent == kFirstDir + static_cast<fuse_ino_t>(i) && name == file_name(i)) return kFirstFile + i;
  }
  return 0;
}

// Every file's content, made once: a read costs the file system no more
// than a copy (beside a server on the same machine, it takes little of its
// time).
const std::vector<std::string>& contents() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out(kFiles);
    char line[kLine + 1];
    for (int file = 0; file < kFiles; ++file) {
      for (off_t start = 0; start < kFileSize; start += kLine) {
        std::snprintf(line, sizeof line, "%02d:%012lld\n", file, static_cast<long long>(start));
        out[file].append(line, kLine);
      }
      out[file].resize(kFileSize);
    }
    return out;
  }();
  return all;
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
  Op op;
  fuse_ino_t ino;    // the inode, or the directory of a lookup
  std::string name;  // the looked-up name
  off_t offset = 0;  // of a read
  std::size_t size = 0;
  fuse_file_info fi{};  // of an open
  bool gated = false;   // waits for the test; otherwise due at `due`
  Clock::time_point due{};
};

struct State {
  bool gate = false;  // gate mode, else delay mode
  std::chrono::milliseconds delay{0};
  double cache_seconds = 0;
  unsigned slow = 1u << kLookup | 1u << kRead;  // delay mode: the delayed operations
  fuse_session* session = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Pending> pending;
  unsigned held = 0;  // gate mode: the operations that wait now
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
  entry.attr_timeout = state.cache_seconds;
  entry.entry_timeout = state.cache_seconds;
  fuse_reply_entry(req, &entry);
}

void answer(const Pending& op) {
  switch (op.op) {
    case kLookup: reply_entry(op.req, op.ino, op.name); return;
    case kOpen: fuse_reply_open(op.req, &op.fi); return;
    case kGetattr: {
      const struct stat st = attributes(op.ino);
      fuse_reply_attr(op.req, &st, state.cache_seconds);
      return;
    }
    case kFlush: fuse_reply_err(op.req, 0); return;
    case kRead: break;
    case kOps: return;
  }
  const std::string& content = contents()[index_of(op.ino)];
  const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(op.offset), content.size());
  fuse_reply_buf(op.req, content.data() + at, std::min(op.size, content.size() - at));
}

// Answers the operation now, or holds the reply back: until the test
// releases it (gate mode) or for the delay. Called on the session's thread.
void defer(Pending op) {
  std::unique_lock lock(state.mutex);
  const unsigned bit = 1u << op.op;
  if (state.gate && (state.held & bit)) {
    op.gated = true;
    if (op.op == kRead) {
      std::printf("blocked read %s %lld %zu\n", name_of(op.ino).c_str(), static_cast<long long>(op.offset),
                  op.size);
    } else {
      std::printf("blocked %s %s\n", kOpNames[op.op], (op.op == kLookup ? op.name : name_of(op.ino)).c_str());
    }
    std::fflush(stdout);
  } else if (!state.gate && (state.slow & bit)) {
    op.due = Clock::now() + state.delay;
  } else {
    lock.unlock();
    answer(op);
    return;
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

// Lets the waiting operations of the kinds through, and the later ones too.
void open_gate(unsigned ops) {
  std::lock_guard lock(state.mutex);
  auto now = Clock::now();
  for (Pending& op : state.pending) {
    if (op.gated && (ops & (1u << op.op))) {
      op.gated = false;
      op.due = now;
    }
  }
  state.held &= ~ops;
  state.changed.notify_all();
}

// The kernel forgets the attributes of every inode it holds.
void expire_attributes() {
  for (fuse_ino_t ino = FUSE_ROOT_ID; ino < kFirstFile + kFiles; ++ino) {
    // An inode the kernel has not met is no failure.
    fuse_lowlevel_notify_inval_inode(state.session, ino, -1, 0);
  }
}

void run_commands() {
  char line[128];
  while (std::fgets(line, sizeof line, stdin)) {
    const std::string command(line, strcspn(line, "\r\n"));
    const std::string verb = command.substr(0, command.find(' '));
    const std::string rest = verb.size() < command.size() ? command.substr(verb.size() + 1) : "";
    unsigned ops = 0;
    if (verb == "open" && parse_ops(rest, ops)) {
      open_gate(rest.empty() ? ~0u : ops);
    } else if (verb == "hold" && parse_ops(rest, ops)) {
      {
        std::lock_guard lock(state.mutex);
        state.held |= ops;
      }
      // Said once in force, so that a test can wait for it.
      std::printf("holding\n");
      std::fflush(stdout);
    } else if (command == "expire") {
      expire_attributes();
      // Said once done, so that a test can wait for it.
      std::printf("expired\n");
      std::fflush(stdout);
    } else if (!command.empty()) {
      std::fprintf(stderr, "slowfs: unknown command \"%s\" (hold OP..., open [OP...], expire)\n",
                   command.c_str());
    }
  }
  open_gate(~0u);
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent == FUSE_ROOT_ID) {
    reply_entry(req, parent, name);
  } else {
    defer(Pending{req, kLookup, parent, name});
  }
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID && !is_dir(ino) && !is_file(ino)) {
    fuse_reply_err(req, ENOENT);
  } else if (!is_file(ino)) {
    const struct stat st = attributes(ino);
    fuse_reply_attr(req, &st, state.cache_seconds);
  } else {
    defer(Pending{req, kGetattr, ino, ""});
  }
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (!is_file(ino)) {
    fuse_reply_err(req, EISDIR);
  } else if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
  } else {
    // Pages cached by an earlier open are dropped: every open reads anew.
    fi->keep_cache = 0;
    Pending op{req, kOpen, ino, ""};
    op.fi = *fi;
    defer(std::move(op));
  }
}

void on_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { defer(Pending{req, kFlush, ino, ""}); }

void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  Pending op{req, kRead, ino, ""};
  op.offset = offset;
  op.size = size;
  defer(std::move(op));
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID && !is_dir(ino)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  // Entry k of ".", "..", then d00 .. d31 in the root or the one file of a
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
  std::fprintf(stderr,
               "usage: slowfs MOUNTPOINT gate [OPTION...] | slowfs MOUNTPOINT delay MS [OPTION...]\n"
               "options: slow=OP,... (lookup, open, getattr, read, flush), cache=SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[2];
  int first_option = 3;
  if (mode == "gate") {
    state.gate = true;
  } else if (mode == "delay" && argc >= 4) {
    char* end = nullptr;
    long ms = std::strtol(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || ms < 0) return usage();
    state.delay = std::chrono::milliseconds(ms);
    first_option = 4;
  } else {
    return usage();
  }
  for (int i = first_option; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.starts_with("slow=")) {
      if (!parse_ops(option.substr(5), state.slow)) return usage();
    } else if (option.starts_with("cache=")) {
      char* end = nullptr;
      state.cache_seconds = std::strtod(option.c_str() + 6, &end);
      if (*end != '\0' || state.cache_seconds < 0) return usage();
    } else {
      return usage();
    }
  }
  if (state.gate) state.held = state.slow;
  contents();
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
  ops.flush = on_flush;
  ops.read = on_read;
  ops.readdir = on_readdir;

  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (!session) return 1;
  state.session = session;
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
