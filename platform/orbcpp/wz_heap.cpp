// The heap of the binding's objects.
#include <atomic>
#include <cstdlib>

#include "orbcpp.h"
#include "orbcpp_control.h"

namespace {
// Allocation faults for tests: skip this many allocations, then fail the
// next fail_count ones (negative: all of them).
std::atomic<long> fault_skip{0};
std::atomic<long> fault_count{0};

bool take_fault() {
  if (fault_count.load(std::memory_order_relaxed) == 0) return false;
  if (fault_skip.load(std::memory_order_relaxed) > 0) {
    if (fault_skip.fetch_sub(1) > 0) return false;
  }
  long left = fault_count.load();
  while (left != 0) {
    if (left < 0) return true;
    if (fault_count.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}
}  // namespace

void* wz_new(size_t size) noexcept {
  if (take_fault()) return nullptr;
  return std::malloc(size ? size : 1);
}

void wz_delete(void* p) noexcept { std::free(p); }

extern "C" void ORBCPP_fail_allocations(long skip, long count) {
  fault_count.store(0);
  fault_skip.store(skip);
  fault_count.store(count);
}
