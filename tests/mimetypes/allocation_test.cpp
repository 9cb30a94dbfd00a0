// Checks that the hot-path lookups allocate nothing, by counting the global
// allocations a call makes on its own thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "mimetypes/sniff.h"
#include "mimetypes/type_table.h"
#include "support/file_tree.h"

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace mimetypes {
namespace {

template <typename F>
int allocations_of(F&& call) {
  allocations = 0;
  counting = true;
  call();
  counting = false;
  return allocations;
}

TEST(Allocation, ShortAsciiLookupsAndSniffingAllocateNothing) {
  testing_support::FileTree dir;
  TypeTable table({dir.write("globs2", "50:text/x-foo:*.Foo\n")}, {});
  table.lookup("");  // the loading itself may allocate
  const std::string no_alloc[] = {".css", ".CSS", ".Foo", ".FOO", ".none", "", ".abcdefghi"};
  for (const std::string& ext : no_alloc) {
    EXPECT_EQ(allocations_of([&] { table.lookup(ext); }), 0) << ext;
  }
  // The counter works: a longer extension is lowered on the heap.
  EXPECT_GT(allocations_of([&] { table.lookup(".ABCDEFGHIJKLMNOPQRSTUVWXYZ"); }), 0);

  const std::string inputs[] = {"", "<html>", std::string(4096, 'a'), "\x89PNG\r\n\x1a\n"};
  for (const std::string& data : inputs) {
    EXPECT_EQ(allocations_of([&] { sniff(data); }), 0);
  }
}

}  // namespace
}  // namespace mimetypes
