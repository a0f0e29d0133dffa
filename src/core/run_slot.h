#pragma once
// Run admission: at most one cell or script runs at a time, whoever asks
// (a client's `cell_run`, the agent's cell and script tools).
//
// `run_busy` is taken by an acquire-release swap to true; whoever wins the
// swap holds a `RunSlot` and owns the run until it releases it with a
// release store of false. The cell and script runs themselves never touch
// the flag: only the holders do, so the rule lives here.

#include <atomic>

namespace moxel::core {

class RunSlot;

class RunFlag {
 public:
  RunFlag() = default;
  RunFlag(const RunFlag&) = delete;
  RunFlag& operator=(const RunFlag&) = delete;

  // A held slot when no run was going, else an empty one.
  RunSlot take();
  // True while a slot is held.
  bool busy() const { return run_busy.load(std::memory_order_acquire); }

 private:
  friend class RunSlot;
  std::atomic<bool> run_busy{false};
};

// Holds the run flag for one run and frees it however the run ends (the
// destruction of a coroutine frame it was moved into included). Movable,
// so a run started here can be handed to a task of its own.
class RunSlot {
 public:
  RunSlot() = default;
  RunSlot(RunSlot&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  RunSlot& operator=(RunSlot&& other) noexcept;
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  ~RunSlot() { release(); }

  bool held() const { return flag_ != nullptr; }
  explicit operator bool() const { return held(); }
  // Frees the flag now; later calls do nothing.
  void release();

 private:
  friend class RunFlag;
  explicit RunSlot(RunFlag* flag) : flag_(flag) {}

  RunFlag* flag_ = nullptr;  // set while held
};

}  // namespace moxel::core
