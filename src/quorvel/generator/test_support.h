// Helpers for tests that run generator control: a lone GeneratorActor, an
// event loop that runs one coroutine, the environment a plaxen child needs,
// and the children of this process.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "actor/actor.h"
#include "quorvel/generator/client.h"
#include "quorvel/generator/generator.h"

namespace quorvel::generator::testing {

// The fake child reads its start-up instructions from its environment.
inline ChildSettings fake_child_settings() {
  ChildSettings settings;
  settings.passed_variables = {"ZQ_FAKE_GENERATOR_STARTS", "ZQ_FAKE_GENERATOR_END_AT_START"};
  return settings;
}

// Starts one supervised GeneratorActor for `bin`, its child first. Fails with
// "Can't start generator named: " and `bin`; nothing is started then.
inline std::expected<actor::Address<GeneratorActor>, std::string> start_generator(const asio::any_io_executor& executor,
                                                                                  std::string bin,
                                                                                  RestartPauses pauses = {},
                                                                                  ChildSettings settings = {}) {
  auto made = GeneratorActor::create(executor, bin, std::move(pauses), std::move(settings));
  if (!made) return std::unexpected("Can't start generator named: " + bin);
  return actor::start_supervised<GeneratorActor>(executor, std::move(*made));
}

// Runs `body` on a fresh event loop; the loop stops when the body ends (the
// registry's addresses keep actors alive otherwise).
inline void run_loop(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        io.stop();
      },
      asio::detached);
  io.run();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The running children of this process whose command name is `name`.
inline std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    pid_t parent = 0;
    std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent);
    if (comm == name && parent == ::getpid() && state != 'Z') found.push_back(std::stoi(pid));
  }
  ::closedir(dir);
  return found;
}

// True when `pid` is no child of ours any more (it has been reaped).
inline bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

}  // namespace quorvel::generator::testing
