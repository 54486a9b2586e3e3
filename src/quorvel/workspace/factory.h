// The WorkspaceFactory: the process-wide actor that owns every open workspace,
// one per show folder (its canonical path), for the whole life of the service,
// and the workspace list file that reopens them at the next start.
//
//   auto factory = actor::lookup<WorkspaceFactory>(executor);   // first lookup starts it
//   Result<actor::Address<Workspace>> ws = co_await open_workspace(factory, show_folder);
//
// Creation (queued to the event loop by the first lookup) reads the list file
// and starts every listed workspace with its catalogue store closed: each
// opens in the background for the workspace's catch-up, a few at a time, or
// at a host's first request (db/store_keeper.h), so that creation takes no
// store's time however many shows are listed. Only then does the factory take
// its first message, so an open of a listed folder finds it running. A list
// that cannot be read is logged and taken as empty. All workspaces share one
// StoreKeeper. Each open canonicalises the folder
// (realpath), answers the running workspace when there is one, and otherwise
// starts it and rewrites the list file with the roots of all running
// workspaces; a failed write is logged and the open still succeeds.
//
// Workspaces are kept under the root that each workspace reports for itself
// (its canonical path), also those loaded from the list, so that two
// spellings of one folder (a hand-edited entry, a symbolic link) never give
// two workspaces. Entries are never removed. Every handler answers its
// failures as values and never throws.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "actor/actor.h"
#include "quorvel/db/path_key.h"
#include "quorvel/workspace/error.h"
#include "quorvel/workspace/list_file.h"
#include "quorvel/workspace/workspace.h"

namespace quorvel::workspace {

// Opens the workspace of a folder, given as the host gave it.
struct StartWorkspace {
  using Reply = Result<actor::Address<Workspace>>;
  explicit StartWorkspace(std::filesystem::path folder) : path(std::move(folder)) {}
  std::filesystem::path path;
};

// Lists the canonical roots of the running workspaces (for tests and checks).
struct ListRunning {
  using Reply = std::vector<std::filesystem::path>;
};

// What a factory takes from its surroundings. The defaults are the service's;
// tests pass their own folders.
struct FactoryOptions {
  // The roaming folder that holds the list file; the user's
  // (zq::base::roaming_app_data) when empty. Nothing means none can be found.
  std::function<std::optional<std::filesystem::path>()> roaming_folder;
  // Handed to every workspace; its roaming folder is the factory's unless set,
  // its store keeper one made with `stores` unless set.
  WorkspaceOptions workspace;
  db::KeeperOptions stores;
};

class WorkspaceFactory : public actor::Actor<WorkspaceFactory> {
 public:
  // The registry's creation (actor::lookup): the user's folders. When no
  // roaming folder can be found it writes "Can't create WorkspaceFactory with
  // default config: ConfigFolder" to standard error and gives nothing, so
  // that every open fails with Communication.
  static std::optional<WorkspaceFactory> create_default(const asio::any_io_executor& executor);

  // Reads the list file and starts every listed workspace, in file order.
  // Fails only when there is no roaming folder (ConfigFolder).
  static std::expected<WorkspaceFactory, ConfigError> create(const asio::any_io_executor& executor,
                                                             FactoryOptions options = {});

  WorkspaceFactory(WorkspaceFactory&&) noexcept = default;
  WorkspaceFactory& operator=(WorkspaceFactory&&) noexcept = default;

  StartWorkspace::Reply handle(StartWorkspace message);
  ListRunning::Reply handle(ListRunning message);

  // A restart keeps the state: the running workspaces stay.
  bool restarting() { return true; }

 private:
  WorkspaceFactory(asio::any_io_executor executor, ConfigIO config, WorkspaceOptions options)
      : executor_(std::move(executor)), config_(std::move(config)), options_(std::move(options)) {}

  void load_workspace(const std::filesystem::path& listed);
  void save_list() const;

  asio::any_io_executor executor_;
  ConfigIO config_;
  WorkspaceOptions options_;
  struct Running {
    actor::Address<Workspace> address;
    db::OnDemandStore store;
  };
  std::unordered_map<std::filesystem::path, Running, db::PathHash, db::PathEqual> running_;
};

// Starts a factory with options of its own the way the registry starts the
// service's: the address at once, the creation queued to the event loop, and
// messages sent meanwhile wait for it. A failed creation closes the mailbox.
actor::Address<WorkspaceFactory> start_factory(const asio::any_io_executor& executor, FactoryOptions options);

// Sends StartWorkspace and awaits the reply: the workspace, or the open's
// WorkspaceError, or Communication when the factory's mailbox has closed.
asio::awaitable<Result<actor::Address<Workspace>>> open_workspace(actor::Address<WorkspaceFactory> factory,
                                                                  std::filesystem::path path);

}  // namespace quorvel::workspace
