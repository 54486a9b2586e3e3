#include "quorvel/monitor/monitor_actor.h"

#include "quorvel/monitor/changed_paths.h"
#include "zqlog/log.h"

namespace quorvel::monitor {

namespace {
constexpr const char* kActorTarget = "quorvel::monitor::actor";
constexpr const char* kWatcherTarget = "quorvel::monitor::watcher";
}  // namespace

std::expected<actor::Address<MonitorActor>, MonitorError> MonitorActor::start(
    const asio::any_io_executor& executor, const std::filesystem::path& folder,
    actor::WeakRecipient<PathChanged> workspace, std::chrono::milliseconds quiet,
    actor::WeakRecipient<RescanFolders> rescans, InotifyWatcher::Options options) {
  actor::Context<MonitorActor> context(executor, actor::kMailboxCapacity);
  actor::WeakAddress<MonitorActor> self = context.weak_address();
  ZQ_DEBUG(kActorTarget, "Starting monitor actor for FileWatcher at path.",
           {"path", folder.string()});
  auto watcher = FileWatcher::create(
      folder, [self](WatchBatch batch) { forward_watcher_events(self, std::move(batch)); }, quiet,
      [rescans = std::move(rescans)](Rescan rescan) { forward_rescan(rescans, std::move(rescan)); }, options);
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  return std::move(context).start(std::move(*watcher), std::move(workspace));
}

void MonitorActor::handle(WatcherEvents message) {
  std::optional<actor::Recipient<PathChanged>> workspace = workspace_.upgrade();
  if (!workspace) {
    ZQ_ERROR(kActorTarget, "Recipient on monitor has been dropped");
    return;
  }
  if (!message.batch) {
    ZQ_ERROR(kActorTarget, "Received errors event from watcher.",
             {"err", format_errors(message.batch.error())});
    return;
  }
  std::set<std::filesystem::path> paths = summarized_paths(*message.batch);
  ZQ_DEBUG(kActorTarget, "Summarized event paths from watcher.",
           {"summarized_paths", format_path_set(paths)});
  send_changed_paths(*workspace, paths);
}

void MonitorActor::handle(WatchRequest request) {
  switch (request.kind) {
    case WatchRequest::Kind::Watch: watcher_.watch(request.paths); break;
    case WatchRequest::Kind::Unwatch: watcher_.unwatch(request.paths); break;
  }
}

std::set<std::filesystem::path> MonitorActor::handle(GetWatched) { return watcher_.watched(); }

void MonitorActor::handle(CheckWatches) { watcher_.check(); }

void forward_rescan(const actor::WeakRecipient<RescanFolders>& workspace, Rescan rescan) {
  if (auto recipient = workspace.upgrade()) (void)recipient->post(RescanFolders{std::move(rescan)});
}

void forward_watcher_events(const actor::WeakAddress<MonitorActor>& monitor, WatchBatch batch) {
  std::optional<actor::Address<MonitorActor>> address = monitor.upgrade();
  if (!address) {
    ZQ_ERROR(kWatcherTarget, "Recipient has been dropped");
    return;
  }
  if (auto posted = address->post(WatcherEvents{std::move(batch)}); !posted)
    ZQ_ERROR(kWatcherTarget, "Error sending event to recipient.",
             {"err", actor::to_string(posted.error())});
}

void send_changed_paths(const actor::Recipient<PathChanged>& workspace,
                        const std::set<std::filesystem::path>& paths) {
  for (const auto& path : paths) (void)workspace.post(PathChanged{simplified_path(path), true});
}

}  // namespace quorvel::monitor
