// Reading and writing descriptors with the system's calls. Each call here is
// retried when a signal interrupts it and reports failures as an error value,
// never by throwing. None of them waits for a non-blocking descriptor: "would
// block" comes back as an error (see would_block), the caller waits for
// readiness its own way and calls again with what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

namespace sys {

// What a transfer did: the bytes it moved, and why it stopped before moving
// all it was asked to. No error when it moved everything, or when a read met
// the end of its input.
struct IoResult {
  std::size_t count = 0;
  std::error_code error;
};

// Errors this layer reports beside the system's error numbers.
enum class Errc {
  file_ended_early = 1,  // a file region was sent while the file was shorter
};

const std::error_category& error_category();
std::error_code make_error_code(Errc e);

// Whether the error says that the descriptor is not ready (EAGAIN).
bool would_block(std::error_code error);

// Reads what the descriptor has, at most to.size() bytes, with one read.
// A count of 0 without an error is the end of the input.
IoResult read_some(int fd, std::span<char> to);

// read_some for a socket, which never waits even when the socket itself
// blocks (MSG_DONTWAIT).
IoResult receive_some(int socket, std::span<char> to);

// Reads to.size() bytes of the file at offset; fewer only at the end of the
// file (no error) or on a failure (what was read before it is counted).
IoResult read_at(int fd, std::span<char> to, std::int64_t offset);

// The same read that never waits on storage (RWF_NOWAIT): it stops with
// would_block where the next bytes are not in memory, or with "not
// supported" on a file system that cannot tell (must_wait_for_storage holds
// for both). Only for local storage: elsewhere even this form may wait
// (sys/storage_kind.h).
IoResult read_at_nowait(int fd, std::span<char> to, std::int64_t offset);

// Whether a call that was not to wait on storage stopped because it would
// have had to: the call is then made again on a blocking thread.
bool must_wait_for_storage(std::error_code error);

// Whether an open stopped where its path crosses into another mount.
bool crosses_mount(std::error_code error);

// Opens path relative to dirfd (openat, flags as given plus close-on-exec)
// only if every name on the way is in the kernel's caches, so that nothing
// waits on storage (RESOLVE_CACHED), and only if the way stays on dirfd's
// mount (RESOLVE_NO_XDEV), so that the file is on dirfd's file system: the
// descriptor, or the error. must_wait_for_storage holds for the error of a
// path that is not cached or that crosses into another mount (the kernel
// says EAGAIN for both): it is opened on a blocking thread then.
int open_cached(int dirfd, const char* path, int flags, std::error_code& error);

// The same open where names may have to be read, which may wait: still only
// on dirfd's mount (EXDEV otherwise).
int open_within_mount(int dirfd, const char* path, int flags, std::error_code& error);

// The open that may wait, wherever the path leads.
int open_at(int dirfd, const char* path, int flags, std::error_code& error);

// Whether every page of the file's region is in memory, so that sending it
// cannot wait on storage. True where the kernel cannot tell.
bool pages_cached(int fd, std::int64_t offset, std::int64_t length);

// Reads the file's region into memory (and throws the bytes away), waiting
// as needed: for a blocking thread, before the region is sent.
void load_pages(int fd, std::int64_t offset, std::int64_t length);

// Writes first and then second, as one gathered write while both have bytes
// left. Stops short only on an error, would-block included; advance() then
// drops the count from the pair before the next call.
IoResult write_all(int fd, std::string_view first, std::string_view second = {});

// Whether more bytes follow a socket write soon.
enum class More : bool { no, yes };

// write_all for a socket. A peer that went away is an error value, never a
// signal (MSG_NOSIGNAL). With More::yes the kernel holds a partial packet back
// for what follows (MSG_MORE), so that a head and the file sent after it
// leave together.
IoResult send_all(int socket, std::string_view first, std::string_view second = {}, More more = More::no);

// One sendmsg of the gathered parts (at most 16), with the same flags as
// send_all; returns what it sent, which may be less than all.
IoResult send_gathered(int socket, std::span<const std::string_view> parts, More more = More::no);

// Drops the first n bytes of the pair, first then second.
void advance(std::string_view& first, std::string_view& second, std::size_t n);

// Sends count bytes of the file in_fd, starting at offset, to out_fd
// (sendfile). Stops short on an error, would-block included, or with
// Errc::file_ended_early when the file ends before the region does (it was
// cut while being sent); the count says how much went either way.
IoResult send_file(int out_fd, int in_fd, std::int64_t offset, std::int64_t count);

// Makes the descriptor non-blocking and close-on-exec, for one that was made
// without those flags.
std::error_code set_nonblocking_cloexec(int fd);

}  // namespace sys

template <>
struct std::is_error_code_enum<sys::Errc> : std::true_type {};
