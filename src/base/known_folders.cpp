/*
 * Works out the XDG per-user folders from an environment lookup that the caller passes in. An XDG
 * variable holding an absolute path wins; otherwise $HOME plus a fixed suffix is used, and with no
 * absolute $HOME there is no folder. process_environment supplies the getenv-backed lookup used by
 * default.
 */
#include "base/known_folders.h"

#include <cstdlib>

namespace zq::base {
namespace {

// The variable's value when it names an absolute path.
std::optional<std::filesystem::path> absolute_value(const EnvLookup& env, const char* name) {
  auto value = env(name);
  // One prefix test rejects unset, empty and relative values alike: "", "cfg" and "./data" all
  // fail.
  if (!value || !value->starts_with('/')) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

// ${xdg_name:-$HOME/home_relative}
std::optional<std::filesystem::path> xdg_folder(const EnvLookup& env, const char* xdg_name,
                                                const char* home_relative) {
  if (auto xdg = absolute_value(env, xdg_name)) return xdg;
  // For example, HOME=/home/u with ".config" gives /home/u/.config.
  if (auto home = absolute_value(env, "HOME")) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> roaming_app_data(const EnvLookup& env) {
  return xdg_folder(env, "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data(const EnvLookup& env) {
  return xdg_folder(env, "XDG_DATA_HOME", ".local/share");
}

}  // namespace zq::base
