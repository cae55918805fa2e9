// malloc_count.h: counts the heap allocations of a benchmark's whole
// process (malloc, calloc, realloc and operator new), so a benchmark can
// show that a steady state asks the system for nothing. Include it in one
// source of a program only: it replaces the allocation functions, passing
// the work on to the C library. Sanitizer builds own malloc themselves and
// define BENCH_NO_MALLOC_HOOK; they count nothing.
#pragma once

#include <cstddef>
#include <new>

namespace malloc_count {
inline bool counting = false;  // only while a benchmark's measured part runs
inline long count = 0;
inline long bytes = 0;

#ifdef BENCH_NO_MALLOC_HOOK
inline constexpr bool kCounted = false;
#else
inline constexpr bool kCounted = true;
#endif

inline void note(size_t size) {
  if (!counting) return;
  count++;
  bytes += static_cast<long>(size);
}
}  // namespace malloc_count

#ifndef BENCH_NO_MALLOC_HOOK
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) noexcept {
  malloc_count::note(size);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  malloc_count::note(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept {
  malloc_count::note(size);
  return __libc_realloc(block, size);
}

void free(void* block) noexcept {
  __libc_free(block);
}
}

// C++ allocations come through here, whatever the standard library does.
namespace malloc_count {
inline void* newBlock(size_t size) {
  note(size);
  for (;;) {
    if (void* block = __libc_malloc(size == 0 ? 1 : size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
}  // namespace malloc_count

void* operator new(size_t size) {
  return malloc_count::newBlock(size);
}
void* operator new[](size_t size) {
  return malloc_count::newBlock(size);
}
void operator delete(void* block) noexcept {
  __libc_free(block);
}
void operator delete[](void* block) noexcept {
  __libc_free(block);
}
void operator delete(void* block, size_t) noexcept {
  __libc_free(block);
}
void operator delete[](void* block, size_t) noexcept {
  __libc_free(block);
}
#endif
