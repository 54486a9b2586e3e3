// The catch-up of a workspace with the files on disk (catch_up.h): CatchUp,
// FilesChecked, RescanFolders and CheckFiles, the periodic check, and the
// comparison of recorded stamps with the files.
#include "quorvel/workspace/catch_up.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "actor/blocking.h"
#include "helper-common/path_components.h"
#include "helper-common/path_text.h"
#include "quorvel/db/messages.h"
#include "quorvel/workspace/db_reply.h"
#include "quorvel/workspace/workspace.h"
#include "zqlog/log.h"

namespace quorvel::workspace {

namespace {

namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr const char* kTarget = "quorvel::workspace::workspace";
constexpr const char* kPeriodicCheck = "periodic check";
constexpr const char* kStillChanging = "files still changing";

// A status change less than `settle` ago: the file is still being written.
bool changed_recently(const db::FileStamps& file, std::chrono::nanoseconds settle,
                      std::chrono::system_clock::time_point now) {
  const auto changed = std::chrono::system_clock::time_point(
      duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(file.changed_s) +
                                                         std::chrono::nanoseconds(file.changed_ns)));
  return changed <= now && now - changed < settle;
}

// The check of one catch-up, as a background task of the workspace: it reads
// the catalogue's view, compares on the blocking pool, records the stamps of
// files rendered before stamps were kept, and hands back what it found.
asio::awaitable<FilesChecked> check_files(db::OnDemandStore db, std::shared_ptr<db::StoreKeeper> stores, CatchUp scope,
                                          milliseconds settle) {
  FilesChecked checked(std::move(scope));
  checked.started = std::chrono::steady_clock::now();
  db::FetchFileStamps fetch;
  if (!checked.scope.assets.empty()) fetch = db::FetchFileStamps(checked.scope.assets);
  auto fetching = db.send(std::move(fetch));
  Result<std::vector<db::AssetFile>> assets = db_reply(co_await std::move(fetching));
  if (!assets) {
    checked.error = assets.error().to_string();
    co_return checked;
  }
  std::vector<db::AssetFile> looked_at;
  for (db::AssetFile& asset : *assets)
    if (in_scope(asset.url, checked.scope)) looked_at.push_back(std::move(asset));

  auto compare = [assets = std::move(looked_at), settle] {
    return compare_with_disk(assets, settle, std::chrono::system_clock::now());
  };
  // A few comparisons at a time among all workspaces: a thousand shows
  // checking their files together do not fill the blocking pool.
  std::optional<db::StoreKeeper::Turn> turn = co_await stores->take_turn();
  auto compared = co_await actor::run_blocking(std::move(compare));
  turn.reset();
  if (!compared) {
    checked.error = std::string(actor::to_string(compared.error()));
    co_return checked;
  }
  checked.found = std::move(*compared);
  if (!checked.found.adopt.empty()) {
    db::AdoptFileStamps adopt(std::move(checked.found.adopt));
    auto adopting = db.send(std::move(adopt));
    Result<std::size_t> adopted = db_reply(co_await std::move(adopting));
    if (!adopted) checked.error = adopted.error().to_string();
  }
  co_return checked;
}

// Waits for the timer, then posts `message` to the workspace if it still runs.
template <typename M>
asio::awaitable<void> post_when_due(std::shared_ptr<asio::steady_timer> timer, actor::WeakAddress<Workspace> workspace,
                                    M message) {
  std::error_code cancelled;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  if (cancelled) co_return;
  if (auto address = workspace.upgrade()) (void)address->post(std::move(message));
}

// Posts CheckFiles every `interval` until the timer is cancelled or the
// workspace has stopped.
asio::awaitable<void> check_periodically(std::shared_ptr<asio::steady_timer> timer,
                                         actor::WeakAddress<Workspace> workspace, milliseconds interval) {
  for (;;) {
    timer->expires_after(interval);
    std::error_code cancelled;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (cancelled) co_return;
    auto address = workspace.upgrade();
    if (!address || !address->post(CheckFiles{})) co_return;
  }
}

// Whether the file's content fingerprint decides (its size and modification
// time are those of stamps that carry one), or is to be recorded (stamps
// adopted now).
bool wants_fingerprint(const db::AssetFile& asset, const db::FileStamps& file) {
  return file.present && std::any_of(asset.snapshots.begin(), asset.snapshots.end(), [&](const auto& s) {
           if (s.state == model::SnapshotState::Scheduled) return false;
           if (!s.stamps) return s.state == model::SnapshotState::Finished;
           return s.stamps->fingerprint.has_value() && s.stamps->same_size_and_modification(file);
         });
}

}  // namespace

void CatchUp::merge(CatchUp other) {
  if (reason != other.reason) reason += ", " + other.reason;
  if (everything || other.everything) {
    everything = true;
    folders.clear();
    assets.clear();
    return;
  }
  // Two looks at settling files stay one at their assets; with anything
  // else, the folders decide.
  if (assets.empty() || other.assets.empty()) {
    assets.clear();
  } else {
    for (const model::Uuid& asset : other.assets)
      if (std::find(assets.begin(), assets.end(), asset) == assets.end()) assets.push_back(asset);
  }
  for (fs::path& folder : other.folders)
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

bool in_scope(const fs::path& url, const CatchUp& scope) {
  if (scope.everything) return true;
  return std::any_of(scope.folders.begin(), scope.folders.end(),
                     [&](const fs::path& folder) { return helper_common::path_under(url, folder); });
}

Assessment assess(const db::AssetFile& asset, const db::FileStamps& now) {
  Assessment assessment;
  for (const db::SnapshotStamps& snapshot : asset.snapshots) {
    if (snapshot.state == model::SnapshotState::Scheduled) continue;  // its generation will record them
    if (snapshot.stamps) {
      if (snapshot.stamps->same_version(now)) continue;
      // The status alone changed (a permission sweep, say), or the same
      // bytes stand there under another inode, and the content reads the
      // same: its stamps follow, nothing is rendered.
      if (snapshot.stamps->same_content(now))
        assessment.adopt.push_back(snapshot.id);
      else
        assessment.changed = true;
    } else if (now.present) {
      // Rendered or tried by a build that kept no stamps: taken as rendered
      // (or failed) from the file as it is.
      assessment.adopt.push_back(snapshot.id);
    }
  }
  if (assessment.changed) assessment.adopt.clear();  // the new generation records them
  return assessment;
}

DiskComparison compare_with_disk(const std::vector<db::AssetFile>& assets, std::chrono::nanoseconds settle,
                                 std::chrono::system_clock::time_point now) {
  DiskComparison found;
  for (const db::AssetFile& asset : assets) {
    const bool rendered = std::any_of(asset.snapshots.begin(), asset.snapshots.end(), [](const auto& s) {
      return s.state != model::SnapshotState::Scheduled;
    });
    if (!rendered) continue;
    ++found.checked;
    db::FileStamps file = db::FileStamps::of_file(asset.url);
    if (wants_fingerprint(asset, file)) file.fingerprint = db::content_fingerprint(asset.url);
    Assessment assessment = assess(asset, file);
    if (!assessment.changed) {
      for (const auto& id : assessment.adopt) found.adopt.emplace_back(id, file);
      continue;
    }
    if (!file.present) continue;  // gone: nothing to render from (a PathChanged would do nothing)
    if (changed_recently(file, settle, now)) {
      found.unsettled.push_back(ChangedFile{asset.asset, asset.url, file});
      continue;
    }
    found.changed.push_back(ChangedFile{asset.asset, asset.url, file});
  }
  return found;
}

template <typename M>
void Workspace::post_later(milliseconds delay, M message) {
  auto timer = std::make_shared<asio::steady_timer>(executor(), delay);
  asio::co_spawn(executor(), post_when_due(std::move(timer), weak_self(), std::move(message)), asio::detached);
}

void Workspace::stopped() {
  if (check_timer_) check_timer_->cancel();
}

void Workspace::handle(CatchUp message) { start_catch_up(std::move(message)); }

void Workspace::handle(RescanFolders message) {
  monitor::Rescan& rescan = message.rescan;
  start_catch_up(CatchUp(std::string(monitor::reason_text(rescan.reason)), rescan.everything, std::move(rescan.folders)));
}

void Workspace::handle(CheckFiles) {
  (void)monitor_.post(monitor::CheckWatches{});
  start_catch_up(CatchUp(kPeriodicCheck, true));
}

void Workspace::start_periodic_check() {
  if (options_.check_interval <= milliseconds(0)) return;
  check_timer_ = std::make_shared<asio::steady_timer>(executor());
  asio::co_spawn(executor(), check_periodically(check_timer_, weak_self(), options_.check_interval), asio::detached);
}

void Workspace::start_catch_up(CatchUp scope) {
  if (catching_up_) {
    if (waiting_catch_up_)
      waiting_catch_up_->merge(std::move(scope));
    else
      waiting_catch_up_ = std::move(scope);
    return;
  }
  catching_up_ = true;
  keep_store_while_busy();
  spawn(check_files(db_, options_.stores, std::move(scope), options_.settle_time.value_or(options_.monitor_quiet)));
}

bool Workspace::generation_pending(const model::Uuid& asset) const {
  return generations_.asset_pending(asset);
}

void Workspace::keep_store_while_busy() { db_.set_busy(catching_up_ || !generations_.empty()); }

asio::awaitable<void> Workspace::handle(FilesChecked message) {
  catching_up_ = false;
  keep_store_while_busy();
  DiskComparison& found = message.found;
  std::size_t rescheduled = 0;
  if (message.error) {
    ZQ_ERROR(kTarget, "Catch-up with the files on disk failed.", {"reason", message.scope.reason},
             {"err", *message.error});
  }

  // A file whose generation is pending is left to it. The others are read
  // again: a generation saved while the files were looked at has recorded
  // what is there now, and must not be repeated.
  std::vector<ChangedFile> candidates;
  for (ChangedFile& file : found.changed)
    if (!generation_pending(file.asset)) candidates.push_back(std::move(file));
  if (!candidates.empty()) {
    std::vector<model::Uuid> keys;
    for (const ChangedFile& file : candidates) keys.push_back(file.asset);
    db::FetchFileStamps again(std::move(keys));
    auto fetching = db_.send(std::move(again));
    Result<std::vector<db::AssetFile>> now = db_reply(co_await std::move(fetching));
    if (!now) {
      ZQ_ERROR(kTarget, "Database error.", {"err", now.error().to_string()});
    } else {
      std::unordered_map<model::Uuid, const db::AssetFile*> by_key;
      for (const db::AssetFile& asset : *now) by_key.emplace(asset.asset, &asset);
      for (ChangedFile& file : candidates) {
        auto stored = by_key.find(file.asset);
        if (stored == by_key.end() || !assess(*stored->second, file.stamps).changed) continue;
        if (!self().post(PathChanged{std::move(file.url)})) break;
        ++rescheduled;
      }
    }
  }
  // Files still being written are looked at once they have been quiet, alone.
  if (!found.unsettled.empty()) {
    CatchUp again(kStillChanging, false);
    for (ChangedFile& file : found.unsettled) {
      again.folders.push_back(std::move(file.url));
      again.assets.push_back(file.asset);
    }
    post_later(options_.settle_time.value_or(options_.monitor_quiet), std::move(again));
  }

  if (!message.error) {
    const auto elapsed = duration_cast<milliseconds>(std::chrono::steady_clock::now() - message.started);
    const bool quiet = !message.scope.assets.empty() || (rescheduled == 0 && message.scope.reason == kPeriodicCheck);
    ZQ_LOG(quiet ? zqlog::Level::Debug : zqlog::Level::Info, kTarget, "Caught up with the files on disk.",
           {"reason", message.scope.reason}, {"assets_checked", found.checked}, {"assets_rescheduled", rescheduled},
           {"elapsed_ms", elapsed.count()}, {"path", helper_common::path_text(root_)});
  }

  if (waiting_catch_up_) {
    CatchUp next = std::move(*waiting_catch_up_);
    waiting_catch_up_.reset();
    start_catch_up(std::move(next));
  }
}

}  // namespace quorvel::workspace
