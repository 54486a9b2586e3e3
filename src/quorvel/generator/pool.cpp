/*
 * Spreads generation requests over a pool of supervised generator children, one request per child
 * at a time. A caller's render posts SubmitGeneration with a shared PoolTicket and sleeps on the
 * ticket's timer; the pool keeps only a weak reference to it, under a fresh ticket number, and
 * hands the request to its scheduler. dispatch pairs the scheduler's due work with free slots,
 * starting children as needed, and runs each exchange as a background task whose ChildAnswered
 * comes back here. Timers from after send PoolWake and IdleCheck back to resume after pauses and
 * to end extra idle children.
 */
#include "quorvel/generator/pool.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "actor/registry.h"
#include "helper-common/try.h"
#include "quorvel/generator/child_memory.h"
#include "zqlog/log.h"

namespace quorvel::generator {

namespace {

constexpr std::string_view kPoolTarget = "quorvel::generator::pool";

using Clock = std::chrono::steady_clock;
using Reply = actor::Result<GenerateRequest::Reply>;

// The cores this process may run on (taskset and cgroups narrow them).
unsigned online_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // If the affinity query fails, hardware_concurrency is used; it may report 0, hence the floor of
  // one.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1U, std::thread::hardware_concurrency());
}

// An answer that shows the child at work: media information.
bool answered_with_media(const Reply& reply) { return reply && *reply; }

// The child's actor has ended for good: it answers nothing any more.
bool child_ended_for_good(const Reply& reply) {
  // No reply at all, or a Mailbox error, means the child's actor can no longer answer, so its slot
  // is given up.
  if (!reply) return true;
  return !*reply && (*reply).error().as<GeneratorError::Mailbox>() != nullptr;
}

// No child took the request: it is no outcome of anything.
// The answer to requests of a snapshot that is gone: no render, no sequence.
Rendered gone_snapshot() { return Rendered{0, std::unexpected(GeneratorError::mailbox(actor::MailboxError::Closed))}; }

bool untaken(const Reply& reply) { return !reply || (!*reply && (*reply).error().fault() == Fault::Untaken); }

// One request to one child, as a background task of the pool.
asio::awaitable<ChildAnswered> exchange(actor::Address<GeneratorActor> child, std::size_t slot,
                                        GenerateRequest request) {
  auto sending = child.send(std::move(request));
  Reply reply = co_await std::move(sending);
  co_return ChildAnswered{slot, std::move(reply)};
}

// The timer's error is ignored, so a cancelled wait still delivers M to the pool.
template <typename M>
asio::awaitable<M> after(Clock::duration quiet) {
  asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return M{};
}

}  // namespace

// Where a sender waits: the pool fills in the answer and wakes it.
struct PoolTicket {
  // A timer at time_point::max never fires by itself; only answer's cancel wakes the waiting
  // render.
  explicit PoolTicket(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}

  void answer(actor::Result<Rendered> given) {
    // The reply is stored before the cancel so the woken render finds it.
    reply = std::move(given);
    wake.cancel();
  }

  std::optional<actor::Result<Rendered>> reply;
  asio::steady_timer wake;
};

// For example, 8 cores with at most 4 children gives 4; memory covering only 2 children's
// kChildMemory lowers that to 2, and memory below one child still gives 1.
std::size_t children_for(unsigned cores, std::uint64_t available_bytes, std::size_t most) {
  std::size_t children = std::min<std::size_t>(cores, most);
  children = std::min<std::uint64_t>(children, available_bytes / kChildMemory);
  return std::max<std::size_t>(children, 1);
}

std::optional<std::uint64_t> available_memory() { return meminfo_bytes("MemAvailable"); }

std::size_t default_children() {
  if (const char* chosen = std::getenv("ZQ_GENERATOR_CHILDREN")) {
    char* end = nullptr;
    const unsigned long children = std::strtoul(chosen, &end, 10);
    // Only a whole decimal number from 1 to 64 is taken; "8x", "0" or "" fall through to the
    // computed count.
    if (end != chosen && *end == '\0' && children >= 1 && children <= 64) return children;
  }
  // Unknown memory does not hold the pool back: the cores decide.
  return children_for(online_cores(), available_memory().value_or(UINT64_MAX));
}

PoolOptions default_pool_options() {
  PoolOptions options;
  options.most_children = default_children();
  // The children's limits together stay within the machine's memory.
  options.child = with_memory_share(std::move(options.child), options.most_children);
  return options;
}

GeneratorPool::GeneratorPool(const asio::any_io_executor& executor, std::string bin, PoolOptions options,
                             GeneratorActor first)
    : bin_(std::move(bin)), options_(std::move(options)), scheduler_(options_.scheduling) {
  // At least one slot, since slot 0 holds the first child; a cores value of 0 means the affinity
  // count.
  options_.most_children = std::max<std::size_t>(options_.most_children, 1);
  if (options_.cores == 0) options_.cores = online_cores();
  slots_.resize(options_.most_children);
  slots_[0] = Child{actor::start_supervised<GeneratorActor>(executor, std::move(first)), std::nullopt, Clock::now()};
}
GeneratorPool::GeneratorPool(GeneratorPool&&) noexcept = default;
GeneratorPool::~GeneratorPool() = default;

std::expected<GeneratorPool, GeneratorClientError> GeneratorPool::create(const asio::any_io_executor& executor,
                                                                         std::string bin, PoolOptions options) {
  // The first child uses every core, as a lone child does.
  ZQ_TRY_ASSIGN(auto first, GeneratorActor::create(executor, bin, options.pauses, options.child));
  return GeneratorPool(executor, std::move(bin), std::move(options), std::move(first));
}

std::optional<GeneratorPool> GeneratorPool::create_default(const asio::any_io_executor& executor) {
  std::string bin = generator_bin_name();
  auto made = create(executor, bin, default_pool_options());
  if (!made) {
    std::fprintf(stderr, "Can't start plaxen with default bin: %s\n", bin.c_str());
    return std::nullopt;
  }
  return std::move(*made);
}

void GeneratorPool::handle(SubmitGeneration message) {
  // A sequence of 0 means none was given, so the pool numbers the request itself.
  if (message.request.sequence == 0) message.request.sequence = next_sequence();
  const Ticket ticket = ++tickets_;
  senders_.emplace(ticket, message.ticket);
  // After this the pool holds only the weak reference, so the sender alone keeps the ticket alive
  // and can abandon it.
  message.ticket.reset();
  // A request the scheduler refuses is answered at once as for a gone snapshot.
  if (!scheduler_.want(ticket, std::move(message.request), Clock::now())) {
    answer({ticket}, gone_snapshot());
    return;
  }
  dispatch();
}

void GeneratorPool::handle(ChildAnswered message) {
  std::optional<Child>& slot = slots_[message.slot];
  // An answer from a slot that is empty or holds no job is dropped.
  if (!slot || !slot->job) return;
  // The job is moved out first because the slot may be reset just below.
  const GenerateRequest job = std::move(*slot->job);
  slot->job.reset();
  slot->idle_since = Clock::now();
  if (child_ended_for_good(message.reply)) {
    ZQ_DEBUG(kPoolTarget, "Media generator left the pool.", {"slot", message.slot});
    slot.reset();
  }
  if (untaken(message.reply)) {
    // Back in line for a (fresh) child; after children that keep ending at
    // their start, only once the restart pause has passed.
    answer(scheduler_.untaken(job.output), gone_snapshot());
    // Each untaken request in a row lengthens the rest through pauses.after; an answered one
    // resets the count.
    ++untaken_in_row_;
    resting_until_ = std::max(resting_until_, Clock::now() + options_.pauses.after(untaken_in_row_));
  } else {
    untaken_in_row_ = 0;
    // The pool grows only after an answer with media; an error answer stops growth again until
    // media comes back.
    may_grow_ = answered_with_media(message.reply);
    // The scheduler names every ticket waiting on this output, and each gets the same Rendered
    // with the job's sequence.
    answer(scheduler_.rendered(job.output), Rendered{job.sequence, std::move(*message.reply)});
  }
  dispatch();
  watch_idle_children();
}

void GeneratorPool::handle(IdleCheck) {
  idle_watch_ = false;
  const auto now = Clock::now();
  // Walks from the last slot down to slot 1 and stops once one child is left. With slots 1 and 2
  // idle and slot 0 empty, slot 2 ends and slot 1 stays.
  for (std::size_t index = slots_.size(); index-- > 1 && child_count() > 1;) {
    std::optional<Child>& slot = slots_[index];
    if (!slot || slot->job || now - slot->idle_since < options_.idle_end) continue;
    ZQ_DEBUG(kPoolTarget, "Idle media generator ended.", {"slot", index});
    slot.reset();  // its actor ends with its last address, and ends its child
  }
  watch_idle_children();
}

void GeneratorPool::handle(PoolWake) {
  // The wake record is cleared only once its time has come; a later planned wake stays recorded.
  if (wake_ && *wake_ <= Clock::now()) wake_.reset();
  dispatch();
}

void GeneratorPool::handle(ForgetSnapshots message) {
  answer(scheduler_.forget(message.snapshots), gone_snapshot());
  dispatch();
}

void GeneratorPool::handle(ReleaseHolds message) {
  scheduler_.release(message.show, Clock::now());
  dispatch();
}

PoolCounts GeneratorPool::handle(GetPoolCounts) {
  PoolCounts counts;
  for (const auto& slot : slots_) {
    if (!slot) continue;
    ++counts.children;
    if (slot->job) ++counts.busy;
  }
  counts.waiting = scheduler_.waiting();
  return counts;
}

void GeneratorPool::stopped() {
  // Every request the scheduler still holds is answered Closed, for senders that still wait.
  for (const Ticket ticket : scheduler_.drop_all()) {
    auto sender = senders_.find(ticket);
    if (sender == senders_.end()) continue;
    if (auto waiting = sender->second.lock()) waiting->answer(std::unexpected(actor::MailboxError::Closed));
  }
  senders_.clear();
}

void GeneratorPool::dispatch() {
  // Requests whose senders have all stopped waiting cost no rendering.
  std::erase_if(senders_, [](const auto& sender) { return sender.second.expired(); });
  // Work whose tickets all lost their senders leaves the scheduler before any child takes it.
  scheduler_.drop_abandoned([this](Ticket ticket) { return senders_.contains(ticket); });
  const auto now = Clock::now();
  if (auto held = scheduler_.long_hold(now))
    ZQ_WARN(kPoolTarget, "Snapshot generations have been held up by a fault of the machine for ten minutes.",
            {"held", *held});
  // While resting nothing is handed out; a wake is planned only if work waits.
  if (now < resting_until_) {
    if (scheduler_.waiting() > 0) wake_at(resting_until_);
    return;
  }
  // has_work was true, so next yields work here; a missing free slot ends the loop.
  while (scheduler_.has_work(now)) {
    const std::optional<std::size_t> slot = free_child();
    if (!slot) break;
    std::optional<Dispatch> work = scheduler_.next(now);
    Child& child = *slots_[*slot];
    // The job is kept in the slot so the ChildAnswered handler can name its output to the
    // scheduler.
    child.job = work->request;
    spawn(exchange(child.actor, *slot, std::move(work->request)));
  }
  if (child_count() == 0 && scheduler_.has_work(now)) {
    // No child is left and none could be started: the work waits, and a
    // child is started again after a pause.
    ++failed_starts_;
    // The warning is given only for the first failure in a row; start_child logs when a start
    // succeeds again.
    if (failed_starts_ == 1)
      ZQ_WARN(kPoolTarget, "No media generator can be started; generations wait until one can.");
    // The pause never falls below pauses.first and grows with each failed start.
    resting_until_ = now + std::max(options_.pauses.first, options_.pauses.after(failed_starts_));
    wake_at(resting_until_);
  }
  if (auto due = scheduler_.next_due(now)) wake_at(*due);
}

void GeneratorPool::wake_at(Clock::time_point when) {
  // An earlier wake still in the future already covers this one; timers spawned before are never
  // cancelled, and an extra PoolWake only runs dispatch again.
  if (wake_ && *wake_ <= when && *wake_ > Clock::now()) return;
  wake_ = when;
  spawn(after<PoolWake>(when - Clock::now()));
}

std::optional<std::size_t> GeneratorPool::free_child() {
  for (std::size_t index = 0; index < slots_.size(); ++index)
    if (slots_[index] && !slots_[index]->job) return index;
  // The first child's place is taken again whatever came before; the others
  // are started once the children are seen at work.
  if (child_count() > 0 && !may_grow_) return std::nullopt;
  return start_child();
}

std::optional<std::size_t> GeneratorPool::start_child() {
  const auto free = std::ranges::find_if(slots_, [](const auto& slot) { return !slot.has_value(); });
  if (free == slots_.end()) return std::nullopt;
  const auto index = static_cast<std::size_t>(free - slots_.begin());
  // A child beside others keeps its share of the cores busy; one in the
  // first place uses them all, as a lone child does.
  ChildSettings settings = options_.child;
  // For example, 8 cores and at most 3 children give each extra child 2 cores; 16 children on 8
  // cores still give each one core.
  if (index > 0) settings.cores = std::max<unsigned>(1, options_.cores / static_cast<unsigned>(options_.most_children));
  auto made = GeneratorActor::create(executor(), bin_, options_.pauses, std::move(settings));
  if (!made) {
    ZQ_DEBUG(kPoolTarget, "Media generator could not be started for the pool.", {"err", made.error().to_string()});
    // Returning nothing ends dispatch's loop; if no child is left at all, the failed-start pause
    // follows.
    return std::nullopt;
  }
  if (failed_starts_ > 0) ZQ_INFO(kPoolTarget, "A media generator could be started again.");
  failed_starts_ = 0;
  *free = Child{actor::start_supervised<GeneratorActor>(executor(), std::move(*made)), std::nullopt, Clock::now()};
  ZQ_DEBUG(kPoolTarget, "Media generator started for the pool.", {"slot", index}, {"children", child_count()});
  return index;
}

void GeneratorPool::answer(const std::vector<Ticket>& tickets, const Rendered& rendered) {
  for (const Ticket ticket : tickets) {
    auto sender = senders_.find(ticket);
    if (sender == senders_.end()) continue;
    if (auto waiting = sender->second.lock()) waiting->answer(rendered);
    // The ticket is erased whether or not its sender still waits, so it is answered at most once.
    senders_.erase(sender);
  }
}

void GeneratorPool::watch_idle_children() {
  if (idle_watch_) return;
  const bool idle_beyond_first = std::ranges::any_of(slots_.begin() + 1, slots_.end(),
                                                     [](const auto& slot) { return slot && !slot->job; });
  // Only idle children beyond slot 0 can end, and one idle check is pending at a time.
  if (!idle_beyond_first || child_count() <= 1) return;
  idle_watch_ = true;
  spawn(after<IdleCheck>(options_.idle_end));
}

std::size_t GeneratorPool::child_count() const {
  return static_cast<std::size_t>(std::ranges::count_if(slots_, [](const auto& slot) { return slot.has_value(); }));
}

asio::awaitable<actor::Result<Rendered>> GeneratorPoolAddress::render(GenerateRequest request) const {
  auto ticket = std::make_shared<PoolTicket>(co_await asio::this_coro::executor);
  // A failed post means the pool's mailbox is closed.
  if (!pool_.post(SubmitGeneration(std::move(request), ticket))) co_return std::unexpected(actor::MailboxError::Closed);
  while (!ticket->reply) {
    std::error_code woken;
    co_await ticket->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    // Woken without an answer: the wait itself was cancelled.
    if (!ticket->reply) co_return std::unexpected(actor::MailboxError::Closed);
  }
  co_return std::move(*ticket->reply);
}

asio::awaitable<Reply> GeneratorPoolAddress::send(GenerateRequest request) const {
  auto rendering = render(std::move(request));
  actor::Result<Rendered> rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(rendered.error());
  // The sequence is dropped; only the child's reply is passed on.
  co_return std::move(rendered->result);
}

std::expected<GeneratorPoolAddress, std::string> start_generator_pool(const asio::any_io_executor& executor,
                                                                     std::string bin, PoolOptions options) {
  auto made = GeneratorPool::create(executor, bin, std::move(options));
  if (!made) return std::unexpected("Can't start generator named: " + bin);
  return GeneratorPoolAddress(actor::start<GeneratorPool>(executor, std::move(*made)));
}

GeneratorPoolAddress generator_pool(const asio::any_io_executor& executor) {
  // Finds the pool started and registered for this executor.
  return GeneratorPoolAddress(actor::lookup<GeneratorPool>(executor));
}

}  // namespace quorvel::generator
