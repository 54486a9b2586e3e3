// Snapshot scheduling of a workspace: GenerateSnapshot, SnapshotGenerated,
// PathChanged and LookForUnmanagedAssets.
//
// A GenerateSnapshot waits its turn: a workspace has as many generations under
// way as the generator pool has children (generator/pool.h), those a host
// asked for first, each kind in the order requested, so that the requests of
// a snapshot removed meanwhile are dropped before they cost a rendering (the
// pool serves the shows in turn). Its turn starts a background generation
// task: it creates the thumbnails folder, notes the identity of the snapshot
// file that is there (if any), sends one GenerateRequest to the process-wide
// generator pool and hands the outcome back as SnapshotGenerated. The pool
// never renders one snapshot twice at once, so the outcomes of one snapshot
// (and the states of the references that show it) come in the order
// requested. A generation of a non-audio asset
// counts as done only when the generator replaced the file meanwhile (it
// writes by rename), so a frame that could not be rendered is a failure, not
// a ready state with a missing or stale thumbnail.
//
// SnapshotGenerated saves the outcome, pushes the states of the references
// that show the snapshot, and requests a failed snapshot again while it has
// failed at most three times in a row, unless a newer request for the same
// snapshot is pending (a transformation applied meanwhile): the old look must
// not overwrite the new one.
//
// A generation that failed through a fault of the machine rather than of the
// media (machine_failure.h: no room for the thumbnail, an I/O error, a
// catalogue that refuses the write) is neither saved as failed nor counted as
// a try: it is held, and its snapshot stays scheduled. One held generation is
// tried again after a pause (250 ms, doubling up to 2 s while the tries fail),
// after each catalogue request that wrote, and at the periodic check; once a
// generation is saved, every held one is requested again.
//
// With the capture hook of the options set (tests), GenerateSnapshot is
// handed to it instead.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "actor/blocking.h"
#include "helper-common/path_text.h"
#include "quorvel/db/messages.h"
#include "quorvel/db/models/conversions.h"
#include "quorvel/generator/generator.h"
#include "quorvel/generator/pool.h"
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
using db::models::Asset;
using db::models::SnapshotId;
using db::models::Transformation;
using db::models::Uuid;
using generator::GeneratorError;

constexpr const char* kTarget = "quorvel::workspace::workspace";

// The most failed generations in a row after which a snapshot is requested again.
constexpr unsigned kMaxRetriedTries = 3;

// Which file a path names, and in which version: a file written anew by
// rename has another inode, one rewritten in place another modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// Before a generation: the thumbnails folder exists (a deleted one would make
// the generator fail to write and end), what the output path holds now, and
// the media file as it is handed to the generator.
struct Prepared {
  std::optional<std::string> folder_error;
  std::optional<FileIdentity> before;
  db::FileStamps source;
};

Prepared prepare_output(const fs::path& thumbnails, const fs::path& output, const fs::path& media) {
  db::FileStamps source = db::FileStamps::of_file_with_fingerprint(media);
  if (auto made = create_folder(thumbnails); !made) return Prepared{made.error().to_string(), std::nullopt, source};
  return Prepared{std::nullopt, file_identity(output), source};
}

GeneratorError generation_failure(std::string text) { return GeneratorError::Generator{std::move(text)}; }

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
                                            fs::path output, GenerateSnapshot message) {
  auto prepare = [thumbnails, output, media = message.asset.url] { return prepare_output(thumbnails, output, media); };
  auto prepared = co_await actor::run_blocking(std::move(prepare));
  std::expected<plaxen::proto::MediaInfo, GeneratorError> result;
  std::optional<db::FileStamps> stamps;
  if (!prepared) {
    result = std::unexpected(generation_failure(std::string(actor::to_string(prepared.error()))));
  } else if (prepared->folder_error) {
    stamps = prepared->source;  // tried: not again until the file changes
    result = std::unexpected(generation_failure(std::string(kThumbnailsFolderFailure) + *prepared->folder_error));
  } else {
    stamps = prepared->source;
    std::optional<zq::data::Transformation> look;
    if (message.transformation) look = db::models::to_message(*message.transformation);
    generator::GenerateRequest request(message.asset.url, output, std::move(look));
    request.asked = message.asked;
    request.show = helper_common::path_text(thumbnails);
    auto sending = generator.send(std::move(request));
    auto reply = co_await std::move(sending);
    if (reply) {
      result = std::move(*reply);
    } else {
      result = std::unexpected(GeneratorError::mailbox(reply.error()));
    }
    if (result && result->content_type != static_cast<std::int32_t>(db::models::MediaType::Audio)) {
      auto check = [output] { return file_identity(output); };
      auto after = co_await actor::run_blocking(std::move(check));
      const bool replaced = after && *after && (!prepared->before || **after != *prepared->before);
      if (!replaced) result = std::unexpected(generation_failure("The snapshot file was not written"));
    }
  }
  SnapshotGenerated outcome(std::move(message.asset), std::move(message.transformation), std::move(result),
                            std::move(stamps));
  outcome.asked = message.asked;
  co_return outcome;
}

void delete_written_file(const fs::path& file) {
  if (auto deleted = delete_file(file); !deleted)
    ZQ_ERROR(kTarget, "Can't delete snapshot due to error.", {"err", deleted.error().to_string()});
}

}  // namespace

void Workspace::request_generation(GenerateSnapshot message) {
  const SnapshotId id = snapshot_id(message.asset, message.transformation);
  held_generations_.erase(id);  // this request takes its place
  ++pending_generations_[id];
  keep_store_while_busy();
  if (!self().post(std::move(message))) end_generation(id);
}

bool Workspace::end_generation(const SnapshotId& id) {
  auto pending = pending_generations_.find(id);
  if (pending == pending_generations_.end()) return false;
  if (--pending->second > 0) return true;
  pending_generations_.erase(pending);
  keep_store_while_busy();
  return false;
}

void Workspace::handle(GenerateSnapshot message) {
  if (options_.capture_generation) {
    // The test plays the generator: the request stays pending until it
    // hands in a SnapshotGenerated.
    options_.capture_generation(message);
    return;
  }
  (message.asked ? asked_generations_ : waiting_generations_).push_back(std::move(message));
  start_next_generation();
}

std::optional<GenerateSnapshot> Workspace::take_waiting_generation() {
  for (auto* queue : {&asked_generations_, &waiting_generations_}) {
    if (queue->empty()) continue;
    GenerateSnapshot message = std::move(queue->front());
    queue->pop_front();
    return message;
  }
  return std::nullopt;
}

void Workspace::start_next_generation() {
  while (generating_ < generator::generations_at_once()) {
    std::optional<GenerateSnapshot> message = take_waiting_generation();
    if (!message) return;
    ++generating_;
    auto generator = generator::generator_pool(executor());
    fs::path output = snapshot_path(thumbnails_, message->asset.key, transformation_key(message->transformation));
    spawn(generate(std::move(generator), thumbnails_, std::move(output), std::move(*message)));
  }
}

void Workspace::drop_generations(const db::SnapshotIdSet& removed) {
  std::erase_if(held_generations_, [&](const auto& held) { return removed.contains(held.first); });
  if (held_retry_ && removed.contains(*held_retry_)) held_retry_.reset();  // its outcome will not come
  auto drop = [&](const GenerateSnapshot& waiting) {
    const SnapshotId id = snapshot_id(waiting.asset, waiting.transformation);
    if (!removed.contains(id)) return false;
    end_generation(id);
    return true;
  };
  std::erase_if(asked_generations_, drop);
  std::erase_if(waiting_generations_, drop);
}

asio::awaitable<void> Workspace::handle(SnapshotGenerated message) {
  // The generator is free for the next one while this outcome is saved.
  if (!options_.capture_generation && generating_ > 0) {
    --generating_;
    start_next_generation();
  }
  // Counted from the moment a request is posted, not taken: a newer request
  // still queued behind this outcome counts too.
  const SnapshotId id = snapshot_id(message.asset, message.transformation);
  const bool newer_pending = end_generation(id);
  if (held_retry_ == id) held_retry_.reset();
  // What to request again if the machine fails it.
  GenerateSnapshot again(message.asset, message.transformation, message.asked);
  auto hold_unless_newer = [&] {
    if (!newer_pending) hold_generation(std::move(again));
  };

  Asset asset = std::move(message.asset);
  db::GenerationOutcome url;
  std::optional<fs::path> written;
  if (!message.result) {
    ZQ_ERROR(kTarget, "Generator failed with an error.", {"err", message.result.error().to_string()});
    if (lies_with_machine(errors::Generator{message.result.error()})) {
      hold_unless_newer();
      co_return;
    }
  } else {
    db::models::update_from_media_info(asset, std::move(*message.result));
    if (asset.media_type == db::models::MediaType::Audio) {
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

  if (saved->snapshot.state == db::models::SnapshotState::Failed && saved->snapshot.num_tries <= kMaxRetriedTries &&
      !newer_pending) {
    request_generation(GenerateSnapshot(saved->asset, std::move(message.transformation), message.asked));
  }
  for (auto& state : states) subscribers_.notify(Notification(std::move(state)));
}

void Workspace::hold_generation(GenerateSnapshot message) {
  const SnapshotId id = snapshot_id(message.asset, message.transformation);
  held_generations_.insert_or_assign(id, std::move(message));
  schedule_held_retry();
}

void Workspace::schedule_held_retry() {
  if (held_retry_due_) return;
  held_pause_ = held_pause_.count() == 0 ? options_.held_retry_first
                                         : std::min(held_pause_ * 2, options_.held_retry_longest);
  held_retry_due_ = true;
  post_later(held_pause_, RetryHeldGenerations{});
}

void Workspace::retry_held_generation() {
  if (held_retry_ || held_generations_.empty()) return;
  auto first = held_generations_.begin();
  held_retry_ = first->first;
  request_generation(std::move(first->second));  // which takes it out of the held ones
}

void Workspace::release_held_generations() {
  held_pause_ = std::chrono::milliseconds(0);
  if (held_generations_.empty()) return;
  ZQ_DEBUG(kTarget, "Generations held up by the machine are requested again.", {"count", held_generations_.size()});
  std::map<SnapshotId, GenerateSnapshot> held = std::move(held_generations_);
  held_generations_.clear();
  for (auto& [id, message] : held) request_generation(std::move(message));
}

void Workspace::handle(RetryHeldGenerations) {
  held_retry_due_ = false;
  if (held_generations_.empty()) return;
  retry_held_generation();
  // Tried again after a longer pause while others are held (the one under
  // way may be dropped with its snapshot).
  if (!held_generations_.empty()) schedule_held_retry();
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
