#pragma once
// KernelHandle: the daemon's side of the one Python kernel.
//
// It starts the kernel process, waits until the runner reports ready, and
// runs four tasks that carry the protocol: the standard-input writer (a
// bounded queue of 64 commands in front of it), the protocol reader, and one
// reader each for standard output and standard error, which turn the lines
// of each read into one `stdout`/`stderr` envelope of the running cell.
// Every envelope goes out on one fan-out channel that drops nothing: each
// receiver queues at most 1024 envelopes (and 16 MiB of their text), and
// while one is that far behind, the readers wait, and the kernel with them
// on its pipes, as on a slow terminal. So a cell run gets all of its cell's
// output and its `done`, however fast the cell prints. The handle keeps a
// sender, so receivers never see the channel closed while the handle
// exists.
//
// When the kernel process dies, a cell that was sent and has not finished
// gets an `error` and a `done` with status error, after the output the
// kernel wrote before it died, so that nobody waits for it until a time-out.
//
// The kernel leads a process group of its own, which ends with it and with
// the daemon (see kernel/process.h).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "kernel/protocol.h"
#include "util/fanout.h"
#include "util/error.h"

namespace moxel::kernel {

// The handle's coroutines hold a reference to it for their whole run, so it
// must be owned by a shared_ptr (start_in makes it so).
class KernelHandle : public std::enable_shared_from_this<KernelHandle> {
 public:
  struct Shared;

  static constexpr std::chrono::seconds kReadyTimeout{5};
  static constexpr std::size_t kCommandCapacity = 64;
  static constexpr std::size_t kEnvelopeCapacity = 1024;

  // Starts the kernel in the workspace root with the interpreter; runs its
  // tasks on the calling coroutine's executor.
  static boost::asio::awaitable<Result<std::shared_ptr<KernelHandle>>> start_in(std::filesystem::path workspace_root,
                                                                               std::filesystem::path python);

  ~KernelHandle();

  // A receiver of every envelope sent from now on. Its holder must read it
  // until it drops it: the kernel waits for a receiver that falls behind.
  fanout::Receiver<KernelEnvelope> subscribe() const;
  // How the kernel process ended ("exited with status 1"), once it has;
  // nothing while it runs. It is not restarted.
  std::optional<std::string> gone() const;
  // Queues a command, waiting while 64 are queued; fails with "kernel command
  // channel closed" once the writer has ended.
  boost::asio::awaitable<Result<void>> send_kernel_command(KernelCommand command) const;
  // SIGINT to the kernel process only (not its group).
  Result<void> interrupt() const;
  // Sends `shutdown`, gives the kernel 200 ms to exit, then kills its group;
  // waits a bounded time for the tasks. Whatever cells left in the group is
  // killed once the kernel has exited, however it exited. Never fails.
  boost::asio::awaitable<void> shutdown();

  std::uint32_t pid() const { return pid_; }

  explicit KernelHandle(std::shared_ptr<Shared> shared, std::uint32_t pid);

 private:
  static boost::asio::awaitable<Result<void>> send_command(std::shared_ptr<const KernelHandle> self,
                                                           KernelCommand command);
  static boost::asio::awaitable<void> shut_down(std::shared_ptr<KernelHandle> self);

  std::shared_ptr<Shared> shared_;
  std::uint32_t pid_;
};

}  // namespace moxel::kernel
