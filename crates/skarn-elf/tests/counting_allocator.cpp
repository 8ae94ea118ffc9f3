// SPDX-License-Identifier: MIT
#include "counting_allocator.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Replaces the global allocation operators so that they all pass through one counting pair,
// counted and release. The first counter only grows, while the second falls again with each
// release of a non-null pointer. Both are atomic, so threads may allocate at once, and both are
// constant-initialized, so allocations made while other static objects are being constructed are
// counted too.
std::atomic<long> made{0};
std::atomic<long> held{0};

void* counted(std::size_t n, std::size_t align = alignof(std::max_align_t)) noexcept {
  // malloc(0) may return null, which would look like a failure, while operator new must return a
  // usable pointer for size zero.
  n = n ? n : 1;
  // Over-aligned sizes are rounded up to a multiple of the alignment, as aligned_alloc may
  // require: 20 bytes at alignment 32 become (20 + 31) / 32 * 32 = 32.
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(align, (n + align - 1) / align * align);
  // A failed request changes neither counter, since no release will follow it.
  if (p) {
    ++made;
    ++held;
  }
  return p;
}

void* counted_or_throw(std::size_t n, std::size_t align = alignof(std::max_align_t)) {
  if (void* p = counted(n, align))
    return p;
  throw std::bad_alloc();
}

// Deleting null is legal and must not lower the live count. free accepts memory from both malloc
// and aligned_alloc, so size and alignment are not needed here.
void release(void* p) noexcept {
  if (p) {
    --held;
    std::free(p);
  }
}
} // namespace

long counting::allocations() {
  return made;
}
long counting::live() {
  return held;
}

// Every form, so that nothing allocated here is freed by another allocator.
void* operator new(std::size_t n) {
  return counted_or_throw(n);
}
void* operator new[](std::size_t n) {
  return counted_or_throw(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
// The nothrow forms run when a constructor throws after a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
