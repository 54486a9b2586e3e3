#include "quorvel/generator/pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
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

std::atomic<std::size_t> started_width{1};

// The cores this process may run on (taskset and cgroups narrow them).
unsigned online_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1U, std::thread::hardware_concurrency());
}

// An answer that shows the child at work: media information.
bool answered_with_media(const Reply& reply) { return reply && *reply; }

// The child's actor has ended for good: it answers nothing any more.
bool child_ended_for_good(const Reply& reply) {
  if (!reply) return true;
  return !*reply && (*reply).error().as<GeneratorError::Mailbox>() != nullptr;
}

// One request to one child, as a background task of the pool.
asio::awaitable<ChildAnswered> exchange(actor::Address<GeneratorActor> child, std::size_t slot,
                                        GenerateRequest request) {
  auto sending = child.send(std::move(request));
  Reply reply = co_await std::move(sending);
  co_return ChildAnswered{slot, std::move(reply)};
}

asio::awaitable<IdleCheck> after_quiet(std::chrono::milliseconds quiet) {
  asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return IdleCheck{};
}

}  // namespace

// Where a sender waits: the pool fills in the answer and wakes it.
struct PoolTicket {
  explicit PoolTicket(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}

  void answer(Reply given) {
    reply = std::move(given);
    wake.cancel();
  }

  std::optional<Reply> reply;
  asio::steady_timer wake;
};

std::size_t children_for(unsigned cores, std::uint64_t available_bytes, std::size_t most) {
  std::size_t children = std::min<std::size_t>(cores, most);
  children = std::min<std::uint64_t>(children, available_bytes / kChildMemory);
  return std::max<std::size_t>(children, 1);
}

std::optional<std::uint64_t> available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (!line.starts_with("MemAvailable:")) continue;
    std::istringstream fields(line.substr(13));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

std::size_t default_children() {
  if (const char* chosen = std::getenv("ZQ_GENERATOR_CHILDREN")) {
    char* end = nullptr;
    const unsigned long children = std::strtoul(chosen, &end, 10);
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

std::size_t generations_at_once() { return started_width.load(std::memory_order_relaxed); }

GeneratorPool::GeneratorPool(const asio::any_io_executor& executor, std::string bin, PoolOptions options,
                             GeneratorActor first)
    : bin_(std::move(bin)), options_(std::move(options)) {
  options_.most_children = std::max<std::size_t>(options_.most_children, 1);
  if (options_.cores == 0) options_.cores = online_cores();
  slots_.resize(options_.most_children);
  slots_[0] = Child{actor::start_supervised<GeneratorActor>(executor, std::move(first)), std::nullopt, Clock::now()};
  started_width.store(options_.most_children, std::memory_order_relaxed);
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
  std::weak_ptr<PoolTicket> sender = message.ticket;
  message.ticket.reset();
  for (Job& job : waiting_) {
    if (job.request.output != message.request.output) continue;
    // The newest content is the one to render; host-asked stays host-asked.
    const bool asked = job.request.asked || message.request.asked;
    job.request = std::move(message.request);
    job.request.asked = asked;
    job.senders.push_back(std::move(sender));
    dispatch();
    return;
  }
  waiting_.push_back(Job{std::move(message.request), {std::move(sender)}, arrivals_++});
  dispatch();
}

void GeneratorPool::handle(ChildAnswered message) {
  std::optional<Child>& slot = slots_[message.slot];
  if (!slot || !slot->job) return;
  const Job job = std::move(*slot->job);
  slot->job.reset();
  slot->idle_since = Clock::now();
  may_grow_ = answered_with_media(message.reply);
  if (child_ended_for_good(message.reply)) {
    ZQ_DEBUG(kPoolTarget, "Media generator left the pool.", {"slot", message.slot});
    slot.reset();
  }
  answer(job, message.reply);
  dispatch();
  watch_idle_children();
}

void GeneratorPool::handle(IdleCheck) {
  idle_watch_ = false;
  const auto now = Clock::now();
  for (std::size_t index = slots_.size(); index-- > 1 && child_count() > 1;) {
    std::optional<Child>& slot = slots_[index];
    if (!slot || slot->job || now - slot->idle_since < options_.idle_end) continue;
    ZQ_DEBUG(kPoolTarget, "Idle media generator ended.", {"slot", index});
    slot.reset();  // its actor ends with its last address, and ends its child
  }
  watch_idle_children();
}

PoolCounts GeneratorPool::handle(GetPoolCounts) {
  PoolCounts counts;
  for (const auto& slot : slots_) {
    if (!slot) continue;
    ++counts.children;
    if (slot->job) ++counts.busy;
  }
  counts.waiting = waiting_.size();
  return counts;
}

void GeneratorPool::stopped() {
  const Reply closed = std::unexpected(actor::MailboxError::Closed);
  for (const Job& job : waiting_) answer(job, closed);
  waiting_.clear();
  for (auto& slot : slots_)
    if (slot && slot->job) answer(*slot->job, closed);
}

void GeneratorPool::dispatch() {
  // Requests whose senders have all stopped waiting cost no rendering.
  std::erase_if(waiting_, [](const Job& job) {
    return std::ranges::all_of(job.senders, [](const auto& sender) { return sender.expired(); });
  });
  while (true) {
    const std::optional<std::size_t> next = next_job();
    if (!next) return;
    const std::optional<std::size_t> slot = free_child();
    if (!slot) break;
    Job job = std::move(waiting_[*next]);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(*next));
    served_[job.request.show] = ++dispatches_;
    Child& child = *slots_[*slot];
    GenerateRequest request = job.request;
    child.job = std::move(job);
    spawn(exchange(child.actor, *slot, std::move(request)));
  }
  if (child_count() > 0) return;
  // No child is left and none could be started: as a generator that has ended.
  const Reply closed = std::unexpected(actor::MailboxError::Closed);
  for (const Job& job : waiting_) answer(job, closed);
  waiting_.clear();
}

std::optional<std::size_t> GeneratorPool::next_job() const {
  std::optional<std::size_t> best;
  std::tuple<bool, std::uint64_t, std::uint64_t> best_key;
  for (std::size_t index = 0; index < waiting_.size(); ++index) {
    const Job& job = waiting_[index];
    if (rendering(job.request.output)) continue;
    const auto served = served_.find(job.request.show);
    const std::tuple key(!job.request.asked, served == served_.end() ? 0 : served->second, job.arrival);
    if (!best || key < best_key) {
      best = index;
      best_key = key;
    }
  }
  return best;
}

bool GeneratorPool::rendering(const std::filesystem::path& output) const {
  return std::ranges::any_of(slots_, [&](const auto& slot) { return slot && slot->job && slot->job->request.output == output; });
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
  if (index > 0) settings.cores = std::max<unsigned>(1, options_.cores / static_cast<unsigned>(options_.most_children));
  auto made = GeneratorActor::create(executor(), bin_, options_.pauses, std::move(settings));
  if (!made) {
    ZQ_DEBUG(kPoolTarget, "Media generator could not be started for the pool.", {"err", made.error().to_string()});
    return std::nullopt;
  }
  *free = Child{actor::start_supervised<GeneratorActor>(executor(), std::move(*made)), std::nullopt, Clock::now()};
  ZQ_DEBUG(kPoolTarget, "Media generator started for the pool.", {"slot", index}, {"children", child_count()});
  return index;
}

void GeneratorPool::answer(const Job& job, const Reply& reply) const {
  for (const auto& sender : job.senders)
    if (auto ticket = sender.lock()) ticket->answer(reply);
}

void GeneratorPool::watch_idle_children() {
  if (idle_watch_) return;
  const bool idle_beyond_first = std::ranges::any_of(slots_.begin() + 1, slots_.end(),
                                                     [](const auto& slot) { return slot && !slot->job; });
  if (!idle_beyond_first || child_count() <= 1) return;
  idle_watch_ = true;
  spawn(after_quiet(options_.idle_end));
}

std::size_t GeneratorPool::child_count() const {
  return static_cast<std::size_t>(std::ranges::count_if(slots_, [](const auto& slot) { return slot.has_value(); }));
}

asio::awaitable<Reply> GeneratorPoolAddress::send(GenerateRequest request) const {
  auto ticket = std::make_shared<PoolTicket>(co_await asio::this_coro::executor);
  if (!pool_.post(SubmitGeneration(std::move(request), ticket))) co_return std::unexpected(actor::MailboxError::Closed);
  while (!ticket->reply) {
    std::error_code woken;
    co_await ticket->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    // Woken without an answer: the wait itself was cancelled.
    if (!ticket->reply) co_return std::unexpected(actor::MailboxError::Closed);
  }
  co_return std::move(*ticket->reply);
}

std::expected<GeneratorPoolAddress, std::string> start_generator_pool(const asio::any_io_executor& executor,
                                                                     std::string bin, PoolOptions options) {
  auto made = GeneratorPool::create(executor, bin, std::move(options));
  if (!made) return std::unexpected("Can't start generator named: " + bin);
  return GeneratorPoolAddress(actor::start<GeneratorPool>(executor, std::move(*made)));
}

GeneratorPoolAddress generator_pool(const asio::any_io_executor& executor) {
  return GeneratorPoolAddress(actor::lookup<GeneratorPool>(executor));
}

}  // namespace quorvel::generator
