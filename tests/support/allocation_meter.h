#pragma once

// What the code under test allocates, for test programs linked with vh_test_allocations, which
// replaces the global allocation functions with counting ones.

#include <cstddef>

namespace testing_support {

/// Measures from its construction to its destruction: the most heap held at once beyond what
/// was held when it started, and the largest single allocation. One at a time; allocations of
/// other threads count too, so nothing else should run meanwhile.
class AllocationMeter {
 public:
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  /// The growth of the heap at its highest so far, in bytes.
  size_t peak() const;
  /// The largest single allocation so far, in bytes asked for.
  size_t largest() const;

 private:
  long long start_;
};

}  // namespace testing_support
