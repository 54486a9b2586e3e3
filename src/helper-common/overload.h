// Overload: one visitor out of several lambdas, for std::visit over the error
// and message variants of this system.
//
//   std::visit(helper_common::Overload{
//                  [](const Io& e) { ... },
//                  [](const auto& other) { ... }},
//              cause);
#pragma once

namespace helper_common {

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace helper_common
