/*
 * Feeds a map-backed lookup to both folder functions over a table of environments, checking
 * roaming and local results together. A second test checks that process_environment reports what
 * getenv reports.
 */
#include "base/known_folders.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace zq::base {
namespace {

// The map is moved into the lambda, so the lookup owns its variables and outlives the argument.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(KnownFoldersTest, XdgFolderElseHomeElseNone) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> roaming;
    std::optional<std::filesystem::path> local;
  };
  // Each row lists the variables and the expected roaming and local folders; the last row shows
  // that bytes which are not UTF-8 pass through into the path unchanged.
  const Case cases[] = {
      {"both XDG variables", {{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}},
       "/cfg", "/data"},
      {"HOME only", {{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.local/share"},
      {"empty XDG values", {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.config", "/home/u/.local/share"},
      {"relative XDG values", {{"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./data"}, {"HOME", "/home/u"}},
       "/home/u/.config", "/home/u/.local/share"},
      {"relative HOME", {{"HOME", "home/u"}}, std::nullopt, std::nullopt},
      {"empty HOME", {{"HOME", ""}}, std::nullopt, std::nullopt},
      {"nothing set", {}, std::nullopt, std::nullopt},
      {"not UTF-8", {{"XDG_CONFIG_HOME", "/c\xff"}, {"HOME", "/h\xfe"}}, "/c\xff", "/h\xfe/.local/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvLookup env = env_of(c.env);
    EXPECT_EQ(roaming_app_data(env), c.roaming);
    EXPECT_EQ(local_app_data(env), c.local);
  }
}

TEST(KnownFoldersTest, ProcessEnvironmentReadsGetenv) {
  const EnvLookup env = process_environment();
  // A name the environment should not hold gives nullopt.
  EXPECT_FALSE(env("ZQ_SURELY_UNSET_VARIABLE_1234"));
  const char* path = std::getenv("PATH");
  // PATH may itself be unset, so the expectation follows getenv in both cases.
  EXPECT_EQ(env("PATH"), path ? std::optional<std::string>(path) : std::nullopt);
}

}  // namespace
}  // namespace zq::base
