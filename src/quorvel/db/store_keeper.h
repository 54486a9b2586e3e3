// StoreKeeper: keeps few catalogue stores open among many workspaces.
//
//   auto keeper = db::StoreKeeper::create(executor);              // one per service
//   db::OnDemandStore store = keeper->closed(meta / "Database", options);
//   auto added = co_await store.send(db::AddReference{uuid, path}); // opens it first
//
// A workspace talks to its catalogue through an OnDemandStore, which takes the
// same messages as the DbActor's address and answers them the same way. The
// store behind it is open (a RocksDB store and its DbActor's thread) only
// while it is used:
//
//   opening   the first message to a closed store opens it on the blocking
//             pool (never on the event loop) and starts its DbActor; the
//             message waits for it. A few open at a time; those a host waits
//             for (its catalogue requests and listings, and the changes the
//             monitor reports) go before the background ones (catch-ups, the
//             search for unmanaged assets), which start none while one of
//             those is under way. An open that fails answers its
//             waiting messages with the error; the next message tries again.
//   closing   a store closes once no message is under way, its workspace is
//             not busy (set_busy: generations pending, a catch-up running),
//             nothing has been sent for `linger` and no host request for
//             `quiet` (a store no host has used closes after `linger`).
//   the limit at most `open_limit` stores are open: opening one more closes
//             the least recently used one that has no message under way (an
//             idle one before a busy one), or waits for one to be so.
//
// Messages keep their order: a store never closes with a message under way,
// and reopens only once its last close has finished. The stamps of every
// asset (FetchFileStamps without `only`, a read that touches nothing) are kept
// from the last such read until the next message that may change them, so a
// periodic check of a quiet show needs no open store.
//
// Background checks take a turn (take_turn) to compare the files: only
// `turns` of them do at once, so that a thousand workspaces checking their
// files together do not fill the blocking pool.
//
// Everything here runs on the event loop's one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "actor/address.h"
#include "actor/errors.h"
#include "quorvel/db/db_actor.h"
#include "quorvel/db/error.h"
#include "quorvel/db/file_stamps.h"
#include "quorvel/db/messages.h"
#include "quorvel/db/store.h"

namespace quorvel::db {

struct KeeperOptions {
  std::size_t open_limit = 16;  // stores open at once
  std::size_t opens_at_once = 2;  // background opens under way at once (a host's go at once)
  std::size_t turns = 4;          // background comparisons at once
  std::chrono::milliseconds quiet{45'000};  // since the last host request
  std::chrono::milliseconds linger{1'000};  // since the last message
};

class StoreKeeper;

namespace kept {

using Clock = std::chrono::steady_clock;

// One catalogue store as the keeper sees it.
struct Slot {
  std::weak_ptr<StoreKeeper> keeper;
  std::filesystem::path folder;
  StoreOptions options;
  std::optional<actor::Address<DbActor>> address;  // none while closed
  std::shared_future<void> closed;    // ready once the store last opened has closed
  struct Round;                        // an open under way, with its waiters
  std::shared_ptr<Round> round;
  bool opening = false;
  bool urgent_queued = false;
  bool background_queued = false;
  std::size_t in_flight = 0;  // messages sent or waiting for the open
  bool busy = false;
  bool host_used = false;
  Clock::time_point last_host{};
  Clock::time_point last_message{};
  std::uint64_t writes = 0;  // messages that may change the stamps, sent so far
  std::optional<std::vector<AssetFile>> stamps;
};

// Messages a host waits for: they open a closed store before the background's.
template <typename M>
inline constexpr bool kUrgent =
    !std::is_same_v<M, FetchFileStamps> && !std::is_same_v<M, AdoptFileStamps> &&
    !std::is_same_v<M, FetchScheduled> && !std::is_same_v<M, FetchAssets>;

// Host requests: they keep a store open for the quiet period.
template <typename M>
inline constexpr bool kHostRequest = std::is_same_v<M, AddReference> || std::is_same_v<M, DuplicateReference> ||
                                     std::is_same_v<M, TransformReference> || std::is_same_v<M, RemoveReferences> ||
                                     std::is_same_v<M, TriggerReferences> || std::is_same_v<M, FetchListing>;

// Messages that leave every asset's stamps as they are.
template <typename M>
inline constexpr bool kKeepsStamps = std::is_same_v<M, FetchAll> || std::is_same_v<M, FetchListing> ||
                                     std::is_same_v<M, FetchAssets> || std::is_same_v<M, FindAssetByPath> ||
                                     std::is_same_v<M, FetchScheduled> || std::is_same_v<M, FetchFileStamps>;

}  // namespace kept

// A workspace's catalogue store, open or not (see above). Copies share it.
class OnDemandStore {
 public:
  OnDemandStore() = default;
  explicit OnDemandStore(std::shared_ptr<kept::Slot> slot) : slot_(std::move(slot)) {}

  // As actor::Address<DbActor>::send; a store that cannot be opened answers
  // with the open's error (RocksDB, ThreadStart).
  template <typename M>
  asio::awaitable<actor::Result<typename M::Reply>> send(M message) const;

  // While busy, the store stays open past its quiet period (a limit reached
  // may still close it).
  void set_busy(bool busy) const {
    if (slot_) slot_->busy = busy;
  }
  bool is_open() const { return slot_ && slot_->address.has_value(); }
  // A host waits for this store (a Start of its show): an open queued in the
  // background goes first.
  void prefer() const;

 private:
  friend class StoreKeeper;
  std::shared_ptr<kept::Slot> slot_;
};

class StoreKeeper : public std::enable_shared_from_this<StoreKeeper> {
 public:
  static std::shared_ptr<StoreKeeper> create(asio::any_io_executor executor, KeeperOptions options = {});
  ~StoreKeeper();
  StoreKeeper(const StoreKeeper&) = delete;
  StoreKeeper& operator=(const StoreKeeper&) = delete;

  // The store in `folder`, closed: it opens at its first message.
  OnDemandStore closed(std::filesystem::path folder, StoreOptions options);
  // The store in `folder`, opened already by the caller: its DbActor starts
  // now (ThreadStart when it cannot).
  Result<OnDemandStore> adopt(std::filesystem::path folder, StoreOptions options, std::unique_ptr<Store> store);

  std::size_t open_count() const noexcept { return open_.size(); }
  const KeeperOptions& options() const noexcept { return options_; }

  // A background check's turn: held while it lasts.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(std::weak_ptr<StoreKeeper> keeper) : keeper_(std::move(keeper)) {}
    Turn(Turn&& other) noexcept : keeper_(std::exchange(other.keeper_, {})) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    std::weak_ptr<StoreKeeper> keeper_;
  };
  asio::awaitable<Turn> take_turn();

  // For OnDemandStore::send: opens the slot's store unless it is open
  // (urgent: before the background's); a message in flight is counted.
  asio::awaitable<Result<void>> open(std::shared_ptr<kept::Slot> slot, bool urgent);
  // A message of the slot has been answered.
  void answered(kept::Slot& slot);
  // Moves the slot's open, queued in the background, before the others.
  void prefer(const std::shared_ptr<kept::Slot>& slot);

 private:
  StoreKeeper(asio::any_io_executor executor, KeeperOptions options);

  // Starts the opens that may start: room under the limit, made by closing
  // the least recently used store without a message under way.
  void pump();
  std::shared_ptr<kept::Slot> next_queued(bool& urgent);
  bool make_room();
  asio::awaitable<void> open_one(std::shared_ptr<StoreKeeper> self, std::shared_ptr<kept::Slot> slot, bool urgent);
  Result<void> start_actor(kept::Slot& slot, std::unique_ptr<Store> store);
  void close(std::shared_ptr<kept::Slot> slot);  // by value: it may be one of open_
  // Closes the stores whose quiet time has passed; runs on a timer while any is open.
  void sweep();
  void arm_sweep();
  void give_back_turn();

  asio::any_io_executor executor_;
  KeeperOptions options_;
  std::vector<std::shared_ptr<kept::Slot>> open_;
  std::deque<std::weak_ptr<kept::Slot>> urgent_;
  std::deque<std::weak_ptr<kept::Slot>> background_;
  std::size_t opening_ = 0;         // background opens under way
  std::size_t urgent_opening_ = 0;  // and those a host waits for
  std::shared_ptr<asio::steady_timer> sweep_timer_;
  bool sweep_armed_ = false;
  std::size_t turns_taken_ = 0;
  std::deque<std::shared_ptr<asio::steady_timer>> turn_waiters_;
  struct Openings;  // the opens running on the blocking pool
  std::shared_ptr<Openings> openings_;
};

template <typename M>
asio::awaitable<actor::Result<typename M::Reply>> OnDemandStore::send(M message) const {
  using Reply = typename M::Reply;
  std::shared_ptr<kept::Slot> slot = slot_;
  if (!slot) co_return std::unexpected(actor::MailboxError::Closed);
  bool every_stamp = false;
  if constexpr (std::is_same_v<M, FetchFileStamps>) {
    every_stamp = !message.only.has_value();
    if (every_stamp && slot->stamps) co_return Reply(*slot->stamps);
  }
  if constexpr (!kept::kKeepsStamps<M>) {
    ++slot->writes;
    slot->stamps.reset();
  }
  const std::uint64_t writes = slot->writes;
  std::shared_ptr<StoreKeeper> keeper = slot->keeper.lock();
  if (!keeper) co_return std::unexpected(actor::MailboxError::Closed);
  const auto now = kept::Clock::now();
  slot->last_message = now;
  if constexpr (kept::kHostRequest<M>) {
    slot->host_used = true;
    slot->last_host = now;
  }
  ++slot->in_flight;
  Result<void> opened = co_await keeper->open(slot, kept::kUrgent<M>);
  if (!opened) {
    keeper->answered(*slot);
    co_return Reply(std::unexpected(std::move(opened.error())));
  }
  actor::Address<DbActor> address = *slot->address;
  actor::Result<Reply> reply = co_await address.send(std::move(message));
  slot->last_message = kept::Clock::now();
  if constexpr (std::is_same_v<M, FetchFileStamps>) {
    if (every_stamp && reply && *reply && slot->writes == writes) slot->stamps = **reply;
  }
  keeper->answered(*slot);
  co_return reply;
}

}  // namespace quorvel::db
