#include "support/allocation_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Every unaligned form is replaced, so that each pairs with its own release under the address
// checker too; the aligned forms keep their own pair.
namespace {

/// What the heap holds through these functions, counted always so that a release of memory
/// allocated before a meter started is known; the peak and the largest only while one runs.
std::atomic<long long> held_bytes{0};
std::atomic<long long> highest_bytes{0};
std::atomic<size_t> largest_bytes{0};
std::atomic<bool> metering{false};

void RaiseTo(std::atomic<long long>& to, long long value) {
  long long seen = to.load(std::memory_order_relaxed);
  while (value > seen && !to.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void* Allocate(size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) return nullptr;
  const auto size = static_cast<long long>(malloc_usable_size(p));
  const long long now = held_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  if (metering.load(std::memory_order_relaxed)) {
    RaiseTo(highest_bytes, now);
    size_t seen = largest_bytes.load(std::memory_order_relaxed);
    while (n > seen && !largest_bytes.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  return p;
}

void* AllocateOrThrow(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}

void Release(void* p) noexcept {
  if (!p) return;
  held_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return AllocateOrThrow(n); }
void* operator new[](size_t n) { return AllocateOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace testing_support {

AllocationMeter::AllocationMeter() : start_(held_bytes.load()) {
  highest_bytes = start_;
  largest_bytes = 0;
  metering = true;
}

AllocationMeter::~AllocationMeter() { metering = false; }

size_t AllocationMeter::peak() const {
  const long long growth = highest_bytes.load() - start_;
  return growth > 0 ? static_cast<size_t>(growth) : 0;
}

size_t AllocationMeter::largest() const { return largest_bytes.load(); }

}  // namespace testing_support
