#pragma once
// ScriptHandle: one running script and its output.
//
// Three tasks feed the script's channel: a reader each for standard output
// and standard error, handing on every read (up to 8 KiB) as one chunk
// decoded lossily (a character split across two reads becomes replacement
// characters), and a waiter that reaps the process and sends exactly one
// `Exit`. The channel drops nothing: each receiver queues at most 1024
// envelopes (and 8 MiB of their text), and while one is that far behind the
// readers wait, and the script with them on its pipes, as on a slow
// terminal. So a receiver gets every chunk and the `Exit`, in the order they
// were sent, however fast the script prints; a chunk read after the exit
// may still follow it. A receiver must therefore be read until it is
// dropped, through a stop and a `finish` too. The waiter alone owns the
// child object; dropping the handle neither stops nor kills the script.
//
// Stop sequence (`shutdown`): SIGINT to the group, 2 s; SIGTERM, 2 s;
// SIGKILL. Whether the script is gone is judged by its leader alone.
//
// Nothing of a finished script outlives it. Its exit is sent at once,
// but its process stays unreaped, holding the group's id, until `finish`:
// that gives the output a grace to reach its end, then stops what is left of
// the group (SIGTERM; SIGKILL once the output has had another grace), so a
// process the script left holding its output cannot hold the run, and one
// it left otherwise does not live on. Only then is the script reaped; from
// then on its id may belong to anybody, and nothing is signalled any more.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scripts/records.h"
#include "util/error.h"
#include "util/fanout.h"

namespace moxel {
class ChildExit;
class TaskHandle;
}

namespace moxel::scripts {

namespace script_envelope {
struct Stdout {
  std::string script_id;
  std::string chunk;
};
struct Stderr {
  std::string script_id;
  std::string chunk;
};
struct Exit {
  std::string script_id;
  ScriptStatus status = ScriptStatus::Ok;  // ok, error or aborted
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
};
}  // namespace script_envelope

using ScriptEnvelope = std::variant<script_envelope::Stdout, script_envelope::Stderr, script_envelope::Exit>;

// The handle's coroutines hold a reference to it for their whole run, so it
// must be owned by a shared_ptr (spawn makes it so).
class ScriptHandle : public std::enable_shared_from_this<ScriptHandle> {
 public:
  static constexpr std::size_t kChannelCapacity = 1024;
  static constexpr std::size_t kChannelBytes = std::size_t{8} << 20;
  using Started = std::pair<std::shared_ptr<ScriptHandle>, fanout::Receiver<ScriptEnvelope>>;

  // Starts the script; the receiver was made before any task could publish.
  static boost::asio::awaitable<Result<Started>> spawn(std::filesystem::path python,
                                                       std::filesystem::path workspace_root, std::string script,
                                                       std::vector<std::string> args);

  ~ScriptHandle();

  const std::string& script_id() const { return script_id_; }
  std::optional<std::uint32_t> pid() const { return pid_; }
  // A receiver of every envelope sent from now on; its holder must read it
  // until it drops it (the script waits for a receiver that falls behind).
  fanout::Receiver<ScriptEnvelope> subscribe() const;

  // The stop sequence; returns when the script is gone or SIGKILL was sent.
  boost::asio::awaitable<void> shutdown() const;
  // True when the script's process has exited within the limit.
  boost::asio::awaitable<bool> wait_until_gone(std::chrono::milliseconds limit) const;
  // Takes the three tasks out and waits for them (stdout, stderr, waiter),
  // all within `limit`; a reader still held up by a process that kept the
  // pipe open is then abandoned (its read is cancelled). True when every
  // task ended by itself.
  boost::asio::awaitable<bool> join_tasks(std::chrono::milliseconds limit);
  // After the script's exit: up to `grace` for its output to end, then
  // SIGTERM to what is left of its group, up to `grace` more while the
  // output is still open, SIGKILL; then the script is reaped and the tasks
  // are joined. True when the output ended within the first grace. The
  // receivers must be read meanwhile, or the readers wait for them.
  boost::asio::awaitable<bool> finish(std::chrono::milliseconds grace);

  ScriptHandle(std::string script_id, std::optional<std::uint32_t> pid, fanout::Sender<ScriptEnvelope> sender,
               std::shared_ptr<ChildExit> exit, std::shared_ptr<std::atomic<int>> open_streams,
               std::vector<TaskHandle> tasks);

 private:
  static boost::asio::awaitable<bool> join(std::shared_ptr<ScriptHandle> self, std::chrono::milliseconds limit);
  static boost::asio::awaitable<bool> finish_after_exit(std::shared_ptr<ScriptHandle> self,
                                                        std::chrono::milliseconds grace);

  std::string script_id_;
  std::optional<std::uint32_t> pid_;
  fanout::Sender<ScriptEnvelope> sender_;
  std::shared_ptr<ChildExit> exit_;
  std::shared_ptr<std::atomic<int>> open_streams_;  // output readers not yet ended
  struct Tasks;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace moxel::scripts
