// Runs a piece of user code (a hook, a factory) that must not let an
// exception escape into the runtime: the exception is logged instead.
#pragma once

#include <exception>

#include "zqlog/log.h"

namespace actor::detail {

// Runs `f`; gives false when it threw. The exception is logged as an error
// under `target` with `message` and the fields actor and err.
template <typename F>
bool guarded(const char* target, const char* message, const char* actor, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    ZQ_ERROR(target, message, {"actor", actor}, {"err", e.what()});
  } catch (...) {
    ZQ_ERROR(target, message, {"actor", actor}, {"err", "unknown exception"});
  }
  return false;
}

}  // namespace actor::detail
