// The catalogue requests of a workspace: Add, Remove, Duplicate,
// ApplyTransformation and Trigger. Each asks the catalogue for one operation,
// then does the file work and the watching that follow from its answer, and
// ends with the reference states to push (pushed before the reply) or an error.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "actor/blocking.h"
#include "helper-common/path_components.h"
#include "helper-common/path_text.h"
#include "quorvel/db/messages.h"
#include "quorvel/db/text_forms.h"
#include "quorvel/workspace/db_reply.h"
#include "quorvel/workspace/file_ops.h"
#include "quorvel/workspace/reference_state.h"
#include "quorvel/workspace/workspace.h"
#include "zqlog/log.h"

namespace quorvel::workspace {

namespace {

namespace fs = std::filesystem;
using helper_common::IoError;

constexpr const char* kTarget = "quorvel::workspace::workspace";

// What the blocking pool gives when it could not run a task to its end.
IoError background_task_failed() {
  return IoError::with_message(helper_common::IoErrorKind::Other, std::string(actor::to_string(actor::TaskError::Failed)));
}

// Runs one file operation on the blocking pool.
template <typename F>
asio::awaitable<std::expected<void, IoError>> on_blocking_pool(F work) {
  auto done = co_await actor::run_blocking(std::move(work));
  if (!done) co_return std::unexpected(background_task_failed());
  co_return std::move(*done);
}

}  // namespace

fs::path Workspace::assets_folder() const { return root_ / "Media" / "Assets"; }

bool Workspace::needs_own_watch(const fs::path& file) const {
  return !helper_common::path_under(file, assets_folder());
}

asio::awaitable<WorkspaceRequest::Reply> Workspace::handle(WorkspaceRequest message) {
  auto work = std::visit(
      [this](auto& r) -> asio::awaitable<Result<States>> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Add>) return add(std::move(r));
        else if constexpr (std::is_same_v<R, request::Remove>) return remove(std::move(r));
        else if constexpr (std::is_same_v<R, request::Duplicate>) return duplicate(std::move(r));
        else if constexpr (std::is_same_v<R, request::ApplyTransformation>) return apply_transformation(std::move(r));
        else return trigger(std::move(r));
      },
      message.request);
  Result<States> states = co_await std::move(work);
  if (!states) co_return std::unexpected(std::move(states.error()));
  // The catalogue took a write: the generations held up by the machine go.
  release_held_generations();
  // The states reach each subscribed connection's mailbox ahead of the reply;
  // the connection writes them right behind it (connection/v1/connection.h).
  for (auto& state : *states) subscribers_.notify(Notification(std::move(state)));
  co_return Result<void>{};
}

asio::awaitable<Result<Workspace::States>> Workspace::add(request::Add request) {
  ZQ_DEBUG(kTarget, "Adding reference.", {"id", request.id.to_string()},
           {"location", db::quote_debug(helper_common::path_text(request.location))});

  auto make = [folder = thumbnails_] { return create_folder(folder); };
  auto made = co_await on_blocking_pool(std::move(make));
  if (!made) co_return std::unexpected(errors::ThumbnailsFolder{std::move(made.error())});

  db::AddReference message(request.id, request.location);
  auto sending = db_.send(std::move(message));
  Result<db::AddedReference> added = db_reply(co_await std::move(sending));
  if (!added) co_return std::unexpected(std::move(added.error()));

  // Watched as the catalogue stored it, so that Remove unwatches the same spelling.
  if (needs_own_watch(added->asset.url)) (void)monitor_.post(monitor::WatchRequest::watch({added->asset.url}));

  ZQ_DEBUG(kTarget, "Added reference.", {"id", request.id.to_string()}, {"asset_id", added->asset.key.to_string()});

  if (added->snapshot_created) {
    // The state reaches the host once the snapshot has been generated.
    request_generation(GenerateSnapshot(std::move(added->asset), std::nullopt, true));
    co_return States{};
  }
  States states;
  states.push_back(reference_state(added->reference, added->snapshot, added->asset));
  co_return states;
}

asio::awaitable<Result<Workspace::States>> Workspace::remove(request::Remove request) {
  db::RemoveReferences message(std::move(request.uuids), request.purge_asset);
  auto sending = db_.send(std::move(message));
  Result<db::RemovedEntities> removed = db_reply(co_await std::move(sending));
  if (!removed) co_return std::unexpected(std::move(removed.error()));

  drop_generations(removed->snapshots);

  std::set<fs::path> unwatch;
  for (const auto& url : removed->asset_urls)
    if (needs_own_watch(url)) unwatch.insert(url);
  if (!unwatch.empty()) (void)monitor_.post(monitor::WatchRequest::unwatch(std::move(unwatch)));

  // The thumbnail files go on the blocking pool; a failure is logged and the
  // request still succeeds.
  std::vector<fs::path> files;
  files.reserve(removed->snapshots.size());
  for (const auto& id : removed->snapshots)
    files.push_back(snapshot_path(thumbnails_, id.asset_uuid, id.transformation_uuid));
  auto delete_all = [files = std::move(files)] {
    std::vector<IoError> failures;
    for (const auto& file : files)
      if (auto deleted = delete_file(file); !deleted) failures.push_back(std::move(deleted.error()));
    return failures;
  };
  auto deleted = co_await actor::run_blocking(std::move(delete_all));
  if (!deleted) {
    ZQ_ERROR(kTarget, "Can't delete snapshot due to error.", {"err", background_task_failed().to_string()});
  } else {
    for (const auto& failure : *deleted) ZQ_ERROR(kTarget, "Can't delete snapshot due to error.", {"err", failure.to_string()});
  }

  if (removed->references.empty()) co_return States{};
  co_return removed_reference_states(std::move(removed->references));
}

asio::awaitable<Result<Workspace::States>> Workspace::duplicate(request::Duplicate request) {
  db::DuplicateReference message{request.source, request.dest};
  auto sending = db_.send(std::move(message));
  Result<db::Done> done = db_reply(co_await std::move(sending));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return States{};  // the new reference shows the source's snapshot: nothing to push
}

asio::awaitable<Result<Workspace::States>> Workspace::apply_transformation(request::ApplyTransformation request) {
  db::TransformReference message(std::move(request.transformation), request.uuid);
  auto sending = db_.send(std::move(message));
  Result<db::TransformedReference> transformed = db_reply(co_await std::move(sending));
  if (!transformed) co_return std::unexpected(std::move(transformed.error()));

  ZQ_DEBUG(kTarget, "Sending snapshot generation request");
  const std::optional<model::SnapshotId> removed = transformed->removed_default_snapshot;
  if (removed) drop_generations(db::SnapshotIdSet{*removed});
  request_generation(GenerateSnapshot(std::move(transformed->asset), std::move(transformed->transformation), true));
  if (!removed) co_return States{};

  ZQ_DEBUG(kTarget, "Deleting old snapshot", {"asset_id", removed->asset_uuid.to_string()},
           {"transformation_id", removed->transformation_uuid.to_string()});
  auto remove_file = [file = snapshot_path(thumbnails_, removed->asset_uuid, removed->transformation_uuid)] {
    return delete_file(file);
  };
  auto deleted = co_await on_blocking_pool(std::move(remove_file));
  if (!deleted)
    ZQ_ERROR(kTarget, "Can't delete snapshot after transformation application due to error.",
             {"err", deleted.error().to_string()});
  co_return States{};
}

asio::awaitable<Result<Workspace::States>> Workspace::trigger(request::Trigger request) {
  db::TriggerReferences message(std::move(request.uuids));
  auto sending = db_.send(std::move(message));
  Result<db::Done> done = db_reply(co_await std::move(sending));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return States{};
}

}  // namespace quorvel::workspace
