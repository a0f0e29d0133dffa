#pragma once
// The session handle as other modules name it: a shared pointer to the one
// session of this daemon. Include core/session.h to use it.

#include <memory>

namespace moxel::core {

class Session;
using SessionHandle = std::shared_ptr<Session>;

}  // namespace moxel::core
