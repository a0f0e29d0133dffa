#pragma once
// A visitor made of several lambdas, for std::visit.

namespace moxel {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace moxel
