// Content types for connections while the type table loads: the loading runs
// on the blocking pool, and a lookup that comes meanwhile suspends only its
// own connection's coroutine, never its loop.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "mimetypes/type_table.h"

namespace fileserver {

// Lookups in one type table that wait for its loading by suspending. The
// first one starts the loading on a blocking thread; the others wait in a
// list, each resumed on its own loop when the loading ends. The loading and
// fault rules are the table's: it runs once, and only the lookup that ran a
// faulting loading gets the LoadFault.
class TypeLookups {
 public:
  explicit TypeLookups(mimetypes::TypeTable& table) : table_(table) {}
  TypeLookups(const TypeLookups&) = delete;
  TypeLookups& operator=(const TypeLookups&) = delete;

  // What table.lookup(ext) answers (or throws), without blocking the
  // caller's loop. The object must outlive the loading.
  asio::awaitable<std::string_view> lookup(std::string_view ext);

  // A suspended lookup; resume() posts its continuation to its own loop.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };

 private:
  struct Enlist;
  // Resumes every waiter; called on the loading thread once the loading ended.
  void finish();

  mimetypes::TypeTable& table_;
  std::mutex mutex_;
  bool started_ = false;  // a lookup has handed the loading to the pool
  bool finished_ = false;
  std::vector<std::unique_ptr<Waiter>> waiters_;
};

// The content type for ext from the process-wide table, for when that table
// has not loaded yet (see mimetypes::loaded_type_by_extension). Throws
// LoadFault to the one caller whose lookup ran a faulting loading.
asio::awaitable<std::string_view> await_type_by_extension(std::string_view ext);

}  // namespace fileserver
