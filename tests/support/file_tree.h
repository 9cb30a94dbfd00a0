// A temporary directory tree for tests that need real files (the file
// service, the type databases), removed with everything in it when the test
// ends. Header-only, so that any suite can use it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

class FileTree {
 public:
  FileTree() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/servedir-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    root_ = pattern;
  }
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;
  ~FileTree() {
    // Tests may take permissions away; give them back so everything goes.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(root_, ignored);
  }

  const std::string& root() const { return root_; }
  // The full path of a name below the root (nothing is created).
  std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

  // Writes a file (replacing it) and returns its full path.
  std::string write(std::string_view name, std::string_view content) const {
    const std::string full = path(name);
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      ADD_FAILURE() << "cannot create " << full;
      return full;
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) {
        ADD_FAILURE() << "cannot write " << full;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return full;
  }

  std::string mkdir(std::string_view name) const {
    const std::string full = path(name);
    if (::mkdir(full.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make directory " << full;
    return full;
  }

  // A symbolic link named name holding target as written.
  void symlink(std::string_view target, std::string_view name) const {
    if (::symlink(std::string(target).c_str(), path(name).c_str()) != 0)
      ADD_FAILURE() << "cannot link " << name;
  }

  void mkfifo(std::string_view name) const {
    if (::mkfifo(path(name).c_str(), 0644) != 0) ADD_FAILURE() << "cannot make fifo " << name;
  }

  // Sets the modification time of name (not following a link).
  void set_mtime(std::string_view name, std::int64_t seconds, long nanos = 0) const {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanos;
    if (::utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      ADD_FAILURE() << "cannot set the time of " << name;
  }

 private:
  std::string root_;
};

}  // namespace testing_support
