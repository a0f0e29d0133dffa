#pragma once
// The prompter: joins an agent tool that waits for the user's answer to the
// client operation that brings it, much later.
//
// `request` opens a question: a fresh ULID as its id and the receiving half
// of a one-shot channel; the sending half waits in `pending` under the id.
// `resolve` takes it out and sends the user's choice. Nothing times out: a
// question nobody answers stays open until the prompter goes, and dropping
// the prompter closes every open receiver (a closed outcome, which the
// tools count as a denial).

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fs/entry_records.h"
#include "util/oneshot.h"

namespace moxel::permissions {

using fs::PermissionChoice;

class Prompter {
 public:
  struct Question {
    std::string request_id;  // 26-character ULID
    oneshot::Receiver<PermissionChoice> receiver;
  };

  // Opens a question. Never fails.
  Question request();
  // Answers question `request_id`. True only when it was open and its waiter
  // still listens; false when it is unknown, answered already, or its
  // receiver was dropped (the question is closed all the same).
  bool resolve(std::string_view request_id, PermissionChoice choice);

  // Number of open questions.
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;  // guards pending_; held for one insert or removal
  std::unordered_map<std::string, oneshot::Sender<PermissionChoice>> pending_;
};

}  // namespace moxel::permissions
