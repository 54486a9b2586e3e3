#include "quorvel/db/store_keeper.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "actor/blocking.h"
#include "helper-common/path_text.h"
#include "zqlog/log.h"

namespace quorvel::db {

namespace {

constexpr const char* kTarget = "quorvel::db::keeper";
using kept::Clock;

// Waits until `timer` is cancelled (or the loop stops).
asio::awaitable<void> wait_on(std::shared_ptr<asio::steady_timer> timer) {
  std::error_code cancelled;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

std::shared_ptr<asio::steady_timer> wakeable(const asio::any_io_executor& executor) {
  return std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
}

// A store may close on its own: no message under way, its workspace not
// busy, and quiet long enough.
bool may_close(const kept::Slot& slot, const KeeperOptions& options, Clock::time_point now, bool abandoned) {
  if (slot.in_flight > 0) return false;
  if (abandoned) return true;
  if (slot.busy || now - slot.last_message < options.linger) return false;
  return !slot.host_used || now - slot.last_host >= options.quiet;
}

}  // namespace

struct kept::Slot::Round {
  std::shared_ptr<asio::steady_timer> done;
  std::optional<Error> error;
};

std::shared_ptr<StoreKeeper> StoreKeeper::create(asio::any_io_executor executor, KeeperOptions options) {
  options.open_limit = std::max<std::size_t>(options.open_limit, 1);
  options.opens_at_once = std::max<std::size_t>(options.opens_at_once, 1);
  options.turns = std::max<std::size_t>(options.turns, 1);
  return std::shared_ptr<StoreKeeper>(new StoreKeeper(std::move(executor), options));
}

// An open runs on the blocking pool, which leaves a job running when the
// runtime stops. A store it opens after the keeper has ended is closed on
// that thread, and the keeper's end waits for the opens under way: no store
// is ever opened or closed by a thread that outlives the keeper (at the exit
// of a process, RocksDB's own state is torn down under such a thread).
struct StoreKeeper::Openings {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  bool keeper_gone = false;
};

StoreKeeper::StoreKeeper(asio::any_io_executor executor, KeeperOptions options)
    : executor_(std::move(executor)), options_(options), openings_(std::make_shared<Openings>()) {}

StoreKeeper::~StoreKeeper() {
  if (sweep_timer_) sweep_timer_->cancel();
  for (auto& waiter : turn_waiters_) waiter->cancel();
  std::unique_lock lock(openings_->mutex);
  openings_->keeper_gone = true;
  openings_->ended.wait(lock, [this] { return openings_->running == 0; });
}

OnDemandStore StoreKeeper::closed(std::filesystem::path folder, StoreOptions options) {
  auto slot = std::make_shared<kept::Slot>();
  slot->keeper = weak_from_this();
  slot->folder = std::move(folder);
  slot->options = options;
  return OnDemandStore(std::move(slot));
}

Result<OnDemandStore> StoreKeeper::adopt(std::filesystem::path folder, StoreOptions options,
                                          std::unique_ptr<Store> store) {
  OnDemandStore kept_store = closed(std::move(folder), options);
  // An opened store counts as just used: it stays for the linger at least.
  kept_store.slot_->last_message = Clock::now();
  if (open_.size() >= options_.open_limit) make_room();
  if (auto started = start_actor(*kept_store.slot_, std::move(store)); !started)
    return std::unexpected(std::move(started.error()));
  open_.push_back(kept_store.slot_);
  arm_sweep();
  return kept_store;
}

Result<void> StoreKeeper::start_actor(kept::Slot& slot, std::unique_ptr<Store> store) {
  // Released on the actor's thread once the store has closed: the next open
  // of the same folder waits for it. What the store held goes back to the
  // system then.
  auto closing = std::make_shared<std::promise<void>>();
  slot.closed = closing->get_future().share();
  std::shared_ptr<void> closed(nullptr, [closing](void*) { closing->set_value(); });
  auto address = start_db_actor(executor_, std::move(store), std::move(closed));
  if (!address) return std::unexpected(std::move(address.error()));
  slot.address = std::move(*address);
  return {};
}

asio::awaitable<Result<void>> StoreKeeper::open(std::shared_ptr<kept::Slot> slot, bool urgent) {
  while (!slot->address) {
    if (!slot->round) {
      slot->round = std::make_shared<kept::Slot::Round>();
      slot->round->done = wakeable(executor_);
    }
    std::shared_ptr<kept::Slot::Round> round = slot->round;
    if (slot->opening) {
      // under way already: wait for it
    } else if (urgent && !slot->urgent_queued) {
      slot->urgent_queued = true;
      urgent_.push_back(slot);
    } else if (!urgent && !slot->urgent_queued && !slot->background_queued) {
      slot->background_queued = true;
      background_.push_back(slot);
    }
    pump();
    co_await wait_on(round->done);
    if (round->error) co_return std::unexpected(*round->error);
  }
  // The store may have closed again before this waiter ran: only when no
  // message was counted, which this one is.
  co_return Result<void>{};
}

void StoreKeeper::answered(kept::Slot& slot) {
  if (slot.in_flight > 0) --slot.in_flight;
  if (slot.in_flight == 0 && (!urgent_.empty() || !background_.empty())) pump();
}

void OnDemandStore::prefer() const {
  if (!slot_) return;
  if (auto keeper = slot_->keeper.lock()) keeper->prefer(slot_);
}

void StoreKeeper::prefer(const std::shared_ptr<kept::Slot>& slot) {
  if (!slot->background_queued || slot->urgent_queued || slot->opening) return;
  slot->urgent_queued = true;
  urgent_.push_back(slot);
  pump();
}

std::shared_ptr<kept::Slot> StoreKeeper::next_queued(bool& urgent) {
  for (auto* queue : {&urgent_, &background_}) {
    urgent = queue == &urgent_;
    // The background waits while a host waits for an open: the disk is its.
    if (!urgent && (opening_ >= options_.opens_at_once || urgent_opening_ > 0)) return nullptr;
    while (!queue->empty()) {
      std::shared_ptr<kept::Slot> slot = queue->front().lock();
      if (slot && (urgent ? slot->urgent_queued : slot->background_queued) && !slot->opening && !slot->address)
        return slot;
      queue->pop_front();
      if (slot) (urgent ? slot->urgent_queued : slot->background_queued) = false;
    }
  }
  return nullptr;
}

void StoreKeeper::pump() {
  for (;;) {
    bool urgent = false;
    std::shared_ptr<kept::Slot> slot = next_queued(urgent);
    if (!slot) return;
    if (open_.size() + opening_ + urgent_opening_ >= options_.open_limit && !make_room()) return;
    (urgent ? urgent_ : background_).pop_front();
    slot->urgent_queued = false;
    slot->background_queued = false;
    slot->opening = true;
    ++(urgent ? urgent_opening_ : opening_);
    asio::co_spawn(executor_, open_one(shared_from_this(), slot, urgent), asio::detached);
  }
}

bool StoreKeeper::make_room() {
  // The least recently used store without a message under way, one whose
  // workspace is not busy first.
  auto victim = open_.end();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    const kept::Slot& slot = **it;
    if (slot.in_flight > 0) continue;
    if (victim == open_.end()) {
      victim = it;
      continue;
    }
    const kept::Slot& best = **victim;
    if (std::pair(slot.busy, slot.last_message) < std::pair(best.busy, best.last_message)) victim = it;
  }
  if (victim == open_.end()) return false;
  close(*victim);
  return true;
}

asio::awaitable<void> StoreKeeper::open_one(std::shared_ptr<StoreKeeper> self, std::shared_ptr<kept::Slot> slot,
                                            bool urgent) {
  std::shared_ptr<kept::Slot::Round> round = slot->round;
  // The opened store comes back through `handed`, never in the pool's reply,
  // which a thread left running might be the last to hold (see Openings).
  using Opened = Result<std::unique_ptr<Store>>;
  auto handed = std::make_shared<Opened>(std::unique_ptr<Store>());
  auto opening = [folder = slot->folder, options = slot->options, closed = slot->closed, openings = openings_,
                  to = std::weak_ptr<Opened>(handed)]() {
    {
      std::lock_guard lock(openings->mutex);
      if (openings->keeper_gone) return;
      ++openings->running;
    }
    // The last close of this store must have finished: its lock is held until then.
    if (closed.valid()) closed.wait();
    Opened opened = open_store(folder, options);
    std::lock_guard lock(openings->mutex);
    if (std::shared_ptr<Opened> box = to.lock(); box && !openings->keeper_gone) *box = std::move(opened);
    opened = std::unique_ptr<Store>();  // one nobody takes closes here, before the keeper may end
    --openings->running;
    openings->ended.notify_all();
  };
  auto ran = co_await actor::run_blocking(std::move(opening));
  auto opened = ran ? std::expected<Opened, actor::TaskError>(std::move(*handed))
                    : std::expected<Opened, actor::TaskError>(std::unexpected(ran.error()));
  --(urgent ? urgent_opening_ : opening_);
  slot->opening = false;
  if (!opened) {
    round->error = Error(errors::ThreadStart{std::string(actor::to_string(opened.error()))});
  } else if (!*opened) {
    round->error = std::move(opened->error());
  } else if (auto started = start_actor(*slot, std::move(**opened)); !started) {
    round->error = std::move(started.error());
  } else {
    open_.push_back(slot);
    slot->last_message = Clock::now();
    arm_sweep();
  }
  if (round->error)
    ZQ_WARN(kTarget, "Can't open the catalogue store.", {"path", helper_common::path_text(slot->folder)},
            {"err", round->error->to_string()});
  if (slot->round == round) slot->round.reset();
  round->done->cancel();
  self->pump();
}

void StoreKeeper::close(std::shared_ptr<kept::Slot> slot) {
  std::erase(open_, slot);
  ZQ_DEBUG(kTarget, "Closing the catalogue store.", {"path", helper_common::path_text(slot->folder)});
  slot->address.reset();  // the actor takes what is queued (nothing), closes the store and ends
}

void StoreKeeper::arm_sweep() {
  if (sweep_armed_ || open_.empty()) return;
  sweep_armed_ = true;
  if (!sweep_timer_) sweep_timer_ = std::make_shared<asio::steady_timer>(executor_);
  const auto shortest = std::min(options_.quiet, options_.linger);
  const auto tick = std::clamp(shortest / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(1'000));
  sweep_timer_->expires_after(tick);
  sweep_timer_->async_wait([keeper = weak_from_this()](std::error_code cancelled) {
    if (cancelled) return;
    if (auto alive = keeper.lock()) {
      alive->sweep_armed_ = false;
      alive->sweep();
      alive->arm_sweep();
    }
  });
}

void StoreKeeper::sweep() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<kept::Slot>> closing;
  for (const auto& slot : open_)
    if (may_close(*slot, options_, now, slot.use_count() == 1)) closing.push_back(slot);
  for (const auto& slot : closing) close(slot);
  // A store opened by its caller may have passed the limit while every other
  // had a message under way.
  while (open_.size() > options_.open_limit && make_room()) {
  }
  if (!closing.empty()) pump();
}

asio::awaitable<StoreKeeper::Turn> StoreKeeper::take_turn() {
  if (turns_taken_ < options_.turns) {
    ++turns_taken_;
    co_return Turn(weak_from_this());
  }
  auto waiter = wakeable(executor_);
  turn_waiters_.push_back(waiter);
  co_await wait_on(waiter);  // the turn is handed over by the one that ends
  co_return Turn(weak_from_this());
}

void StoreKeeper::give_back_turn() {
  if (!turn_waiters_.empty()) {
    turn_waiters_.front()->cancel();
    turn_waiters_.pop_front();
    return;
  }
  if (turns_taken_ > 0) --turns_taken_;
}

StoreKeeper::Turn::~Turn() {
  if (auto keeper = keeper_.lock()) keeper->give_back_turn();
}

}  // namespace quorvel::db
