#include "quorvel/workspace/factory.h"

#include <cstdio>
#include <memory>

#include <asio/post.hpp>

#include "base/known_folders.h"
#include "helper-common/canonical_path.h"
#include "helper-common/path_text.h"
#include "zqlog/log.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using helper_common::path_text;

constexpr std::string_view kTarget = "quorvel::workspace::factory";

}  // namespace

std::optional<WorkspaceFactory> WorkspaceFactory::create_default(const asio::any_io_executor& executor) {
  auto factory = create(executor);
  if (!factory) {
    const std::string line =
        "Can't create WorkspaceFactory with default config: " + factory.error().debug_string() + "\n";
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
  }
  return std::move(*factory);
}

std::expected<WorkspaceFactory, ConfigError> WorkspaceFactory::create(const asio::any_io_executor& executor,
                                                                      FactoryOptions options) {
  const std::optional<fs::path> roaming =
      options.roaming_folder ? options.roaming_folder() : zq::base::roaming_app_data();
  auto config = ConfigIO::create(roaming);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!options.workspace.roaming_folder && options.roaming_folder)
    options.workspace.roaming_folder = options.roaming_folder;
  if (!options.workspace.stores) options.workspace.stores = db::StoreKeeper::create(executor, options.stores);

  WorkspaceFactory factory(executor, std::move(*config), std::move(options.workspace));
  auto loaded = factory.config_.load();
  if (!loaded) {
    ZQ_WARN(kTarget, "Workspace factory can't load config. Probably it's just the first start",
            {"cfgio", factory.config_.debug_string()}, {"error", loaded.error().to_string()});
  } else {
    for (const fs::path& listed : loaded->workspaces.locations) factory.load_workspace(listed);
  }
  return factory;
}

void WorkspaceFactory::load_workspace(const fs::path& listed) {
  ZQ_INFO(kTarget, "Loading workspace.", {"workspace_path", path_text(listed)});
  // The workspace canonicalises the listed path itself; it is kept under the
  // root it reports, so a hand-edited spelling meets the host's later opens.
  // A folder listed twice: its workspace runs already, and its store, though
  // closed, is its own: the second start fails on it as on an open one.
  StoreOpening opening = StoreOpening::OnDemand;
  Result<std::unique_ptr<db::Store>> held = std::unique_ptr<db::Store>();
  if (auto root = helper_common::canonicalize(listed); root && running_.contains(*root)) {
    if (std::optional<fs::path> folder = catalogue_folder(*root, options_)) held = db::actor::open(*folder);
    opening = StoreOpening::Now;
  }
  auto started = start_workspace(executor_, listed, options_, opening);
  if (!started) {
    ZQ_WARN(kTarget, "Workspace factory can't load workspace.", {"workspace_path", path_text(listed)},
            {"err", started.error().debug_string()});
    return;
  }
  running_.insert_or_assign(std::move(started->root), Running{std::move(started->address), std::move(started->store)});
}

StartWorkspace::Reply WorkspaceFactory::handle(StartWorkspace message) {
  // A host's folder is taken as it names it: never one relative to our own.
  if (std::optional<helper_common::IoError> fault = helper_common::host_path_fault(message.path))
    return std::unexpected(WorkspaceError(errors::CanonicalizePath{message.path, std::move(*fault)}));
  auto canonical = helper_common::canonicalize(message.path);
  if (!canonical) return std::unexpected(WorkspaceError(errors::CanonicalizePath{message.path, canonical.error()}));

  if (auto found = running_.find(*canonical); found != running_.end()) {
    ZQ_DEBUG(kTarget, "Workspace is already running.", {"workspace_path", path_text(*canonical)});
    // Its store may still wait for its turn to open in the background: the
    // host's listing waits for it.
    found->second.store.prefer();
    return found->second.address;
  }

  ZQ_DEBUG(kTarget, "Workspace is starting fresh.", {"workspace_path", path_text(*canonical)});
  auto started = start_workspace(executor_, *canonical, options_);
  if (!started) return std::unexpected(std::move(started.error()));
  actor::Address<Workspace> address = started->address;
  running_.insert_or_assign(std::move(started->root), Running{std::move(started->address), std::move(started->store)});
  save_list();
  return address;
}

ListRunning::Reply WorkspaceFactory::handle(ListRunning) {
  ListRunning::Reply roots;
  roots.reserve(running_.size());
  for (const auto& entry : running_) roots.push_back(entry.first);
  return roots;
}

void WorkspaceFactory::save_list() const {
  Config config;
  config.workspaces.locations.reserve(running_.size());
  for (const auto& entry : running_) config.workspaces.locations.push_back(entry.first);
  if (auto saved = config_.save(config); !saved)
    ZQ_WARN(kTarget, "Can't save workspaces list.", {"err", saved.error().to_string()});
}

actor::Address<WorkspaceFactory> start_factory(const asio::any_io_executor& executor, FactoryOptions options) {
  auto context = std::make_shared<actor::Context<WorkspaceFactory>>(executor);
  actor::Address<WorkspaceFactory> address = context->address();
  asio::post(executor, [context, executor, options = std::move(options)]() mutable {
    auto factory = WorkspaceFactory::create(executor, std::move(options));
    if (factory) context->start_supervised(std::move(*factory));
    // otherwise the context closes unstarted: every send fails with Closed
  });
  return address;
}

asio::awaitable<Result<actor::Address<Workspace>>> open_workspace(actor::Address<WorkspaceFactory> factory,
                                                                  std::filesystem::path path) {
  StartWorkspace message(std::move(path));
  auto sending = factory.send(std::move(message));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(WorkspaceError(reply.error()));
  co_return std::move(*reply);
}

}  // namespace quorvel::workspace
