#pragma once
// The script now running, so that a client's `script_cancel` and the
// daemon's shutdown can stop it. Set and cleared by the script run; the
// handle is only copied under the lock, never used there (its stop sequence
// takes seconds).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "util/async_mutex.h"
#include "util/notify.h"

namespace moxel::scripts {
class ScriptHandle;
}

namespace moxel::core {

class ScriptSlot {
 public:
  ScriptSlot() = default;
  ScriptSlot(const ScriptSlot&) = delete;
  ScriptSlot& operator=(const ScriptSlot&) = delete;

  // Holds `script` from now on; a previous one is dropped.
  boost::asio::awaitable<void> set(std::shared_ptr<scripts::ScriptHandle> script);
  // Empties the slot and tells whoever waits for it to change.
  boost::asio::awaitable<void> clear();
  // The script now held, if any.
  boost::asio::awaitable<std::shared_ptr<scripts::ScriptHandle>> get();
  // Returns once the slot no longer holds `script`, or at `until`.
  boost::asio::awaitable<void> wait_gone(const std::shared_ptr<scripts::ScriptHandle>& script,
                                         std::chrono::steady_clock::time_point until);

 private:
  AsyncMutex mutex_;  // guards current_script
  std::shared_ptr<scripts::ScriptHandle> current_script;
  Notify cleared_;  // told after each clear
};

}  // namespace moxel::core
