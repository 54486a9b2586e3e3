// The per-user folders of the programs, as XDG names them:
//
//   roaming application data  ${XDG_CONFIG_HOME:-$HOME/.config}       (workspace list, meta folders)
//   local application data    ${XDG_DATA_HOME:-$HOME/.local/share}    (log files)
//
// A variable that is unset, empty or relative counts as missing: the XDG
// variable then falls back to $HOME, and a missing or relative $HOME leaves
// no folder at all. Values are paths, so they need not be UTF-8.
//
// The environment is a parameter so that tests can hand in their own instead
// of changing the process's:
//
//   auto roaming = zq::base::roaming_app_data();                 // the process's environment
//   auto roaming = zq::base::roaming_app_data(env_of(test_map)); // a test's
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zq::base {

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The lookup of the process's own environment (getenv).
EnvLookup process_environment();

std::optional<std::filesystem::path> roaming_app_data(const EnvLookup& env = process_environment());
std::optional<std::filesystem::path> local_app_data(const EnvLookup& env = process_environment());

}  // namespace zq::base
