/*
 * Implements taking the run flag with one atomic swap, where losing gives an empty slot, and
 * releasing it, which clears the flag only from a slot that holds it.
 */
#include "core/run_slot.h"

#include <utility>

namespace moxel::core {

RunSlot RunFlag::take() {
  if (run_busy.exchange(true, std::memory_order_acq_rel)) return RunSlot();
  return RunSlot(this);
}

RunSlot& RunSlot::operator=(RunSlot&& other) noexcept {
  if (this != &other) {
    release();
    flag_ = std::exchange(other.flag_, nullptr);
  }
  return *this;
}

void RunSlot::release() {
  if (auto* flag = std::exchange(flag_, nullptr)) flag->run_busy.store(false, std::memory_order_release);
}

}  // namespace moxel::core
