/*
 * Matches each open permission question to its later answer through a map of one-shot senders
 * keyed by request id.
 */
#include "permissions/prompt.h"

#include "util/ulid.h"

namespace moxel::permissions {

Prompter::Question Prompter::request() {
  std::string id = ulid::generate();
  auto [sender, receiver] = oneshot::channel<PermissionChoice>();
  {
    std::lock_guard lock(mutex_);
    pending_.insert_or_assign(id, std::move(sender));
  }
  return Question{std::move(id), std::move(receiver)};
}

bool Prompter::resolve(std::string_view request_id, PermissionChoice choice) {
  std::optional<oneshot::Sender<PermissionChoice>> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(std::string(request_id));
    if (it == pending_.end()) return false;
    // The sender is moved out and erased under the lock and used only after the lock is released,
    // so a second resolve of the same id finds nothing and returns false.
    sender.emplace(std::move(it->second));
    pending_.erase(it);
  }
  // send gives the choice back when the waiter has gone.
  return !sender->send(choice).has_value();
}

std::size_t Prompter::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace moxel::permissions
