// Snapshot scheduling of a workspace: GenerateSnapshot, SnapshotGenerated,
// PathChanged and LookForUnmanagedAssets.
//
// Every request of a snapshot gets the next sequence (generator/scheduler.h)
// as it is requested, and the workspace remembers the newest per snapshot.
// A GenerateSnapshot starts a background generation task at once: it creates
// the thumbnails folder, takes the stamps of the media file, sends one
// GenerateRequest with the sequence to the process-wide generator pool and
// hands the outcome back as SnapshotGenerated. The pool's scheduler decides
// the order (host-asked first, the shows in turn), never renders one
// snapshot twice at once and renders only the newest content of a snapshot
// asked for again while it waited or rendered; the snapshots of removed
// references are forgotten there (drop_generations) and never rendered.
//
// SnapshotGenerated saves only the outcome of the newest request of its
// snapshot: an outcome of an older request, or one that a newer request took
// the place of, is dropped with a DEBUG line (its snapshot is rendered again
// with the newest content), so an old look never overwrites a new one
// whatever order the outcomes come in. The outcome saved, it pushes the
// states of the references that show the snapshot, and requests a failed
// snapshot again while it has failed at most three times in a row. A success
// of media with pictures counts only when the thumbnail was written.
//
// Whose fault a failure is travels with it (generator/fault.h). A generation
// that failed through a fault of the machine (no room for the thumbnail, the
// thumbnails folder, a catalogue whose writes the file system refuses;
// machine_failure.h) is neither saved as failed nor counted as a try: it is
// requested again, held, and the pool sends it after that snapshot's own
// back-off; every catalogue write of the show lets the held ones go at once.
// Its snapshot stays scheduled meanwhile.
//
// With the capture hook of the options set (tests), GenerateSnapshot is
// handed to it instead.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "actor/blocking.h"
#include "helper-common/path_text.h"
#include "quorvel/db/messages.h"
#include "quorvel/model/conversions.h"
#include "quorvel/generator/generator.h"
#include "quorvel/generator/pool.h"
#include "quorvel/generator/scheduler.h"
#include "quorvel/workspace/db_reply.h"
#include "quorvel/workspace/file_ops.h"
#include "quorvel/workspace/machine_failure.h"
#include "quorvel/workspace/reference_state.h"
#include "quorvel/workspace/workspace.h"
#include "zqlog/log.h"

namespace quorvel::workspace {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using model::Asset;
using model::SnapshotId;
using model::Transformation;
using model::Uuid;
using generator::Fault;
using generator::GeneratorError;

constexpr const char* kTarget = "quorvel::workspace::workspace";

// The most failed generations in a row after which a snapshot is requested again.
constexpr unsigned kMaxRetriedTries = 3;

// Before a generation: the thumbnails folder exists (a deleted one would make
// the generator fail to write), and the media file as it is handed to the
// generator.
struct Prepared {
  std::optional<std::string> folder_error;
  db::FileStamps source;
};

Prepared prepare_output(const fs::path& thumbnails, const fs::path& media) {
  db::FileStamps source = db::FileStamps::of_file_with_fingerprint(media);
  if (auto made = create_folder(thumbnails); !made) return Prepared{made.error().to_string(), source};
  return Prepared{std::nullopt, source};
}

SnapshotId snapshot_id(const Asset& asset, const std::optional<Transformation>& transformation) {
  return SnapshotId{asset.key, transformation ? transformation->key : Uuid::nil()};
}

std::optional<Uuid> transformation_key(const std::optional<Transformation>& transformation) {
  if (!transformation) return std::nullopt;
  return transformation->key;
}

// One generation, as a background task of the workspace: it touches nothing
// of the actor and hands its outcome back as a message.
asio::awaitable<SnapshotGenerated> generate(generator::GeneratorPoolAddress generator, fs::path thumbnails,
                                            fs::path output, GenerateSnapshot message,
                                            actor::WeakAddress<Workspace> workspace) {
  auto prepare = [thumbnails, media = message.asset.url] { return prepare_output(thumbnails, media); };
  auto prepared = co_await actor::run_blocking(std::move(prepare));
  // Tells the workspace that this task is about to hand its request over.
  auto handed = [&workspace] {
    if (auto address = workspace.upgrade()) (void)address->post(GenerationPrepared{});
  };
  std::expected<plaxen::proto::MediaInfo, GeneratorError> result;
  std::optional<db::FileStamps> stamps;
  bool superseded = false;
  bool written = false;
  if (!prepared) {
    // The blocking pool has ended with the service: the snapshot stays
    // scheduled, and the next start requests it again.
    handed();
    superseded = true;
  } else {
    stamps = prepared->source;
    std::optional<zq::data::Transformation> look;
    if (message.transformation) look = model::to_message(*message.transformation);
    generator::GenerateRequest request(message.asset.url, output, std::move(look));
    request.asked = message.asked;
    request.show = helper_common::path_text(thumbnails);
    request.sequence = message.sequence;
    request.held = message.held;
    // Sent even without its folder: the pool holds it back for its
    // back-off, and the folder's failure is what it answers with.
    auto sending = generator.render(std::move(request));
    handed();
    auto reply = co_await std::move(sending);
    if (!reply) {
      result = std::unexpected(GeneratorError::mailbox(reply.error()));
    } else if (reply->sequence != message.sequence) {
      superseded = true;  // rendered for a newer request, or not at all
    } else if (reply->result) {
      written = reply->result->thumbnail_written;
      result = std::move(reply->result->info);
    } else {
      result = std::unexpected(std::move(reply->result.error()));
    }
    if (!result && prepared->folder_error) {
      result = std::unexpected(GeneratorError(
          GeneratorError::Generator{std::string(kThumbnailsFolderFailure) + *prepared->folder_error}, Fault::Machine));
    }
  }
  SnapshotGenerated outcome(std::move(message.asset), std::move(message.transformation), std::move(result),
                            std::move(stamps));
  outcome.asked = message.asked;
  outcome.sequence = message.sequence;
  outcome.superseded = superseded;
  outcome.thumbnail_written = written;
  co_return outcome;
}

void delete_written_file(const fs::path& file) {
  if (auto deleted = delete_file(file); !deleted)
    ZQ_ERROR(kTarget, "Can't delete snapshot due to error.", {"err", deleted.error().to_string()});
}

}  // namespace

void Workspace::request_generation(GenerateSnapshot message) {
  const SnapshotId id = snapshot_id(message.asset, message.transformation);
  message.sequence = generations_.request(id);
  keep_store_while_busy();
  if (!self().post(std::move(message))) {
    generations_.end(id);
    keep_store_while_busy();
  }
}

void Workspace::handle(GenerateSnapshot message) {
  if (options_.capture_generation) {
    // The test plays the generator: the request stays pending until it
    // hands in a SnapshotGenerated.
    options_.capture_generation(message);
    return;
  }
  (message.asked ? asked_to_prepare_ : background_to_prepare_).push_back(std::move(message));
  start_preparing();
}

void Workspace::handle(GenerationPrepared) {
  if (preparing_ > 0) --preparing_;
  start_preparing();
}

void Workspace::start_preparing() {
  constexpr std::size_t kPreparingAtOnce = 16;
  while (preparing_ < kPreparingAtOnce) {
    auto* queue = !asked_to_prepare_.empty() ? &asked_to_prepare_ : &background_to_prepare_;
    if (queue->empty()) return;
    GenerateSnapshot message = std::move(queue->front());
    queue->pop_front();
    ++preparing_;
    auto generator = generator::generator_pool(executor());
    fs::path output = snapshot_path(thumbnails_, message.asset.key, transformation_key(message.transformation));
    spawn(generate(std::move(generator), thumbnails_, std::move(output), std::move(message), weak_self()));
  }
}

void Workspace::drop_generations(const db::SnapshotIdSet& removed) {
  generator::ForgetSnapshots forget;
  for (const SnapshotId& id : removed) {
    const generator::Sequence newest = generations_.forget(id);
    if (newest == 0) continue;  // nothing of it on its way
    forget.snapshots.emplace_back(snapshot_path(thumbnails_, id.asset_uuid, id.transformation_uuid), newest);
  }
  // What still waits to be prepared for them never leaves.
  for (auto* queue : {&asked_to_prepare_, &background_to_prepare_})
    std::erase_if(*queue, [&](const GenerateSnapshot& waiting) {
      const SnapshotId id = snapshot_id(waiting.asset, waiting.transformation);
      if (!removed.contains(id)) return false;
      generations_.end(id);
      return true;
    });
  keep_store_while_busy();
  if (options_.capture_generation || forget.snapshots.empty()) return;
  (void)generator::generator_pool(executor()).address().post(std::move(forget));
}

asio::awaitable<void> Workspace::handle(SnapshotGenerated message) {
  const SnapshotId id = snapshot_id(message.asset, message.transformation);
  const GenerationBook::Verdict verdict = generations_.outcome(id, message.sequence, message.superseded);
  keep_store_while_busy();
  if (!verdict.take) {
    ZQ_DEBUG(kTarget, "Generation outcome of an older request dropped.", {"asset", message.asset.key.to_string()},
             {"path", helper_common::path_text(message.asset.url)});
    co_return;
  }
  const bool newer_pending = verdict.newer_pending;
  // What to request again if the machine fails it.
  GenerateSnapshot again(message.asset, message.transformation, message.asked);
  auto hold_unless_newer = [&] {
    if (!newer_pending) hold_generation(std::move(again));
  };

  Asset asset = std::move(message.asset);
  db::GenerationOutcome url;
  std::optional<fs::path> written;
  if (message.result && message.result->content_type != static_cast<std::int32_t>(model::MediaType::Audio) &&
      !message.thumbnail_written) {
    message.result = std::unexpected(GeneratorError::Generator{"The snapshot file was not written"});
  }
  if (!message.result) {
    ZQ_ERROR(kTarget, "Generator failed with an error.", {"err", message.result.error().to_string()},
             {"path", helper_common::path_text(asset.url)});
    if (lies_with_machine(errors::Generator{message.result.error()})) {
      hold_unless_newer();
      co_return;
    }
  } else {
    model::update_from_media_info(asset, std::move(*message.result));
    if (asset.media_type == model::MediaType::Audio) {
      url = std::optional<std::string>();
    } else {
      written = snapshot_path(thumbnails_, asset.key, transformation_key(message.transformation));
      url = std::optional<std::string>(helper_common::path_text(*written));
    }
  }

  db::SaveGenerationResult save(std::move(asset), std::move(url), transformation_key(message.transformation),
                                std::move(message.stamps));
  auto sending = db_.send(std::move(save));
  Result<db::GenerationSaved> saved = db_reply(co_await std::move(sending));
  if (!saved) {
    ZQ_ERROR(kTarget, "Database error.", {"err", saved.error().to_string()});
    if (lies_with_machine(saved.error())) {
      hold_unless_newer();  // rendered again once the catalogue takes writes
      co_return;
    }
    // The snapshot was removed or replaced while it rendered: its file would
    // otherwise stay behind with no record.
    const auto* database = saved.error().as<errors::Database>();
    if (written && database != nullptr && database->error.as<db::errors::SnapshotNotFound>() != nullptr) {
      auto remove = [file = *written] { delete_written_file(file); };
      (void)co_await actor::run_blocking(std::move(remove));
    }
    co_return;
  }

  // The catalogue took a write: what the machine held up goes again.
  release_held_generations();

  std::vector<proto::MediaReferenceState> states;
  states.reserve(saved->references.size());
  for (const auto& reference : saved->references) states.push_back(reference_state(reference, saved->snapshot, saved->asset));

  if (saved->snapshot.state == model::SnapshotState::Failed && saved->snapshot.num_tries <= kMaxRetriedTries &&
      !newer_pending) {
    request_generation(GenerateSnapshot(saved->asset, std::move(message.transformation), message.asked));
  }
  for (auto& state : states) subscribers_.notify(Notification(std::move(state)));
}

void Workspace::hold_generation(GenerateSnapshot message) {
  message.held = true;
  request_generation(std::move(message));
}

void Workspace::release_held_generations() {
  if (options_.capture_generation) return;
  (void)generator::generator_pool(executor()).address().post(
      generator::ReleaseHolds{helper_common::path_text(thumbnails_)});
}

asio::awaitable<void> Workspace::handle(PathChanged message) {
  // Off the loop: the file may lie on a share that hangs.
  auto stat_file = [path = message.path] { return db::FileStamps::of_file(path); };
  auto stated = co_await actor::run_blocking(std::move(stat_file));
  if (!stated || !stated->present) co_return;  // removed, moved away, a folder, unreadable
  const db::FileStamps stamps = std::move(*stated);
  // A catch-up that just asked for this very version (the rescan of a folder
  // made again, say) has it rendered: the monitor's report of the same
  // change, a moment later, is not rendered twice.
  const auto window = std::max<milliseconds>(kRecentChangeWindow, 4 * options_.monitor_quiet);
  if (recent_changes_.repeats(message.path, stamps, message.from_monitor, std::chrono::steady_clock::now(), window))
    co_return;

  db::FindAssetByPath find(message.path);
  auto finding = db_.send(std::move(find));
  Result<std::optional<Asset>> found = db_reply(co_await std::move(finding));
  if (!found) {
    ZQ_ERROR(kTarget, "Database error.", {"err", found.error().to_string()});
    co_return;
  }
  if (!*found) co_return;
  const Asset& asset = **found;

  db::ResetAssetSnapshots reset_message(asset);
  auto resetting = db_.send(std::move(reset_message));
  Result<db::ResetSnapshots> reset = db_reply(co_await std::move(resetting));
  if (!reset) {
    ZQ_ERROR(kTarget, "Database error.", {"err", reset.error().to_string()});
    co_return;
  }
  for (auto& transformation : reset->transformations) {
    if (transformation) request_generation(GenerateSnapshot(asset, std::move(*transformation)));
  }
  // The reset covers the untransformed snapshot too; without a request it
  // would stay scheduled for ever.
  if (reset->untransformed) request_generation(GenerateSnapshot(asset, std::nullopt));
}

asio::awaitable<void> Workspace::handle(LookForUnmanagedAssets) {
  ZQ_TRACE(kTarget, "Looking for unmanaged assets");
  db::FetchAssets fetch;
  auto fetching = db_.send(std::move(fetch));
  Result<std::vector<Asset>> assets = db_reply(co_await std::move(fetching));
  if (assets) {
    std::set<fs::path> unmanaged;
    for (const Asset& asset : *assets)
      if (needs_own_watch(asset.url)) unmanaged.insert(asset.url);
    ZQ_DEBUG(kTarget, "Found unmanaged assets.", {"count", unmanaged.size()}, {"path", helper_common::path_text(root_)});
    if (!unmanaged.empty()) (void)monitor_.post(monitor::WatchRequest::watch(std::move(unmanaged)));
  }

  // Snapshots left scheduled when the service last stopped (mid-generation,
  // or after a failed save) have no generation pending: request them again.
  db::FetchScheduled scheduled_message;
  auto listing = db_.send(std::move(scheduled_message));
  Result<std::vector<db::ScheduledSnapshot>> scheduled = db_reply(co_await std::move(listing));
  if (!scheduled) {
    ZQ_ERROR(kTarget, "Database error.", {"err", scheduled.error().to_string()});
    co_return;
  }
  for (auto& snapshot : *scheduled)
    request_generation(GenerateSnapshot(std::move(snapshot.asset), std::move(snapshot.transformation)));
}

}  // namespace quorvel::workspace
