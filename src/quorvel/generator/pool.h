// The generator pool: snapshot generation on every core.
//
// The GeneratorPool is the process-wide front of snapshot generation. It
// takes GenerateRequests from the workspaces and hands each to one of its
// children, each a GeneratorActor (generator.h) that owns one plaxen child and
// is supervised exactly as a lone one is: one request at a time, a fresh
// child after a failed exchange, the restart pauses, the child killed when
// the actor is dropped and its exit logged.
//
//   // start-up, once: the first child is started before this returns
//   auto pool = generator::start_generator_pool(executor, generator::generator_bin_name());
//   if (!pool) return fail(pool.error());   // "Can't start generator named: plaxen"
//   actor::register_singleton(executor, pool->address());
//
//   // a workspace, inside a coroutine on the event loop
//   generator::GenerateRequest request(asset_path, jpeg_path, std::move(transformation));
//   request.asked = true;                // a host asked for it
//   request.show = "...";                // whose work it is
//   auto reply = co_await generator::generator_pool(executor).send(std::move(request));
//   // actor::Result<std::expected<Generated, GeneratorError>>
//   // or, with the sequence of the request whose content was rendered:
//   auto rendered = co_await generator::generator_pool(executor).render(std::move(request));
//
// SIZE. At most PoolOptions::most_children children (children_for: the
// online cores, at most 8, no more than the available memory holds at
// kChildMemory each, at least 1). The first starts with the pool. Another is
// started when a request waits and no child is idle, once a child has
// answered with media information since the last failure (children that
// cannot do their work are not multiplied). An idle child other than the
// first is ended after idle_end without work, so an idle service keeps one.
//
// ORDER. A Scheduler (scheduler.h) decides what is rendered next: requests a
// host asked for before background ones, the shows in turn, one snapshot (one
// output file) never rendered by two children at once, the newest request of
// a snapshot (by its sequence) rendering its content once and answering the
// older ones that waited with it, and work held up by a fault of the machine
// sent again after its snapshot's own back-off. Every answer carries the
// sequence of the request whose content was rendered (Rendered), so that a
// sender can tell an outcome of its own from one of a newer request.
//
// CHILDREN THAT TAKE NOTHING. A request that no child took (fault.h: Untaken;
// the child had ended before it read it, its restart is paused, or its actor
// has ended for good) is no try of anything: it goes back in line and waits
// for a child, after the restart pause (RestartPauses) when children keep
// ending at their start. When no child is left and none can be started, the
// pool tries again to start one after the same pauses; requests wait
// meanwhile. A request fails only with a fault of the child that had it
// (a crash, the deadline), of the media or of the machine.
//
// THREADS. The first child uses the machine's cores as a lone child does;
// each further one is told to keep cores / most_children of them busy
// (plaxen::proto::kCoresVariable), so that a full pool does not crowd the
// machine while a lone request on an idle service is as fast as ever.
//
// A request whose sender has stopped waiting before a child takes it is
// dropped. When a child's actor has ended for good (no child could be started
// again) it leaves the pool. When the pool ends, the senders still waiting get
// Closed. A hold that lasts ten minutes is logged once at WARN with the number
// of snapshots held. Everything runs on the event-loop thread.
//
// Log events have the target "quorvel::generator::pool".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "actor/actor.h"
#include "quorvel/generator/generator.h"
#include "quorvel/generator/scheduler.h"

namespace quorvel::generator {

// What one child may take at most (a 2160p 10-bit clip takes about 330 MiB).
inline constexpr std::uint64_t kChildMemory = 400ULL * 1024 * 1024;
// The most children by default, however many cores there are.
inline constexpr std::size_t kMostChildren = 8;

// How many children a machine can feed: `cores`, at most `most`, no more than
// `available_bytes` / kChildMemory, at least 1.
std::size_t children_for(unsigned cores, std::uint64_t available_bytes, std::size_t most = kMostChildren);

// The memory the system can still give (MemAvailable); nothing when unknown.
std::optional<std::uint64_t> available_memory();

// children_for the cores this process may run on and the available memory,
// unless the environment variable
// ZQ_GENERATOR_CHILDREN holds a number from 1 to 64: then that number.
std::size_t default_children();

struct PoolOptions {
  std::size_t most_children = 1;
  // How long a child other than the first may stay idle before it is ended.
  std::chrono::milliseconds idle_end{10'000};
  RestartPauses pauses;
  // The back-off of held work and when a long hold is logged.
  SchedulerOptions scheduling;
  // The machine's cores, shared among the children; 0: the online cores.
  unsigned cores = 0;
  // How each child is started and held (its share of the cores is the pool's).
  ChildSettings child;
};

// PoolOptions for this machine: default_children(), the default pauses.
PoolOptions default_pool_options();

// The pool's view of itself (tests and diagnostics).
struct PoolCounts {
  std::size_t children = 0;  // children in the pool
  std::size_t busy = 0;      // of them, those with a request
  std::size_t waiting = 0;   // requests no child has taken yet
  friend bool operator==(const PoolCounts&, const PoolCounts&) = default;
};
struct GetPoolCounts {
  using Reply = PoolCounts;
};

// Where a sender's answer arrives (pool.cpp).
struct PoolTicket;

// What a sender gets back: the outcome of the render of the request with
// `sequence` (its own, or a newer one of the same snapshot that took its
// place), or, with sequence 0 and a Mailbox error, none: the snapshot is gone.
struct Rendered {
  Sequence sequence = 0;
  GenerateRequest::Reply result;
};

// The snapshots of these output files are gone, each with its requests up to
// the sequence given: what waits for them, or comes later, is answered
// without a render.
struct ForgetSnapshots {
  std::vector<std::pair<std::filesystem::path, Sequence>> snapshots;
};

// The machine takes writes again for `show`: its held work goes now.
struct ReleaseHolds {
  std::string show;
};

// A request and where its answer goes; posted by GeneratorPoolAddress::send.
struct SubmitGeneration {
  SubmitGeneration(GenerateRequest request_, std::shared_ptr<PoolTicket> ticket_)
      : request(std::move(request_)), ticket(std::move(ticket_)) {}
  GenerateRequest request;
  std::shared_ptr<PoolTicket> ticket;
};

// A child's answer, handed back by the exchange task.
struct ChildAnswered {
  std::size_t slot = 0;
  actor::Result<GenerateRequest::Reply> reply;
};

// The quiet time of the idle children has passed.
struct IdleCheck {};
// A pause of the pool or a hold's back-off may have passed.
struct PoolWake {};

class GeneratorPool : public actor::Actor<GeneratorPool> {
 public:
  // Starts the first child; fails with its start's error.
  static std::expected<GeneratorPool, GeneratorClientError> create(const asio::any_io_executor& executor,
                                                                   std::string bin, PoolOptions options);
  // The pool that the registry lookup starts when none is registered: the
  // generator for the running program, default_pool_options(). On failure
  // "Can't start plaxen with default bin: " and the name go to standard
  // error and the pool never runs.
  static std::optional<GeneratorPool> create_default(const asio::any_io_executor& executor);

  GeneratorPool(GeneratorPool&&) noexcept;
  GeneratorPool& operator=(GeneratorPool&&) = delete;
  ~GeneratorPool();

  void handle(SubmitGeneration message);
  void handle(ChildAnswered message);
  void handle(IdleCheck message);
  void handle(PoolWake message);
  void handle(ForgetSnapshots message);
  void handle(ReleaseHolds message);
  PoolCounts handle(GetPoolCounts message);
  // Senders still waiting learn that the pool has ended.
  void stopped();

 private:
  using Clock = std::chrono::steady_clock;
  struct Child {
    actor::Address<GeneratorActor> actor;
    std::optional<GenerateRequest> job;  // the request it renders
    Clock::time_point idle_since;
  };

  GeneratorPool(const asio::any_io_executor& executor, std::string bin, PoolOptions options, GeneratorActor first);

  // Hands work to idle children, starting children as allowed.
  void dispatch();
  // An idle child's slot (the lowest), or a new child's; none when neither.
  std::optional<std::size_t> free_child();
  std::optional<std::size_t> start_child();
  void answer(const std::vector<Ticket>& tickets, const Rendered& rendered);
  // A PoolWake at `when`, unless one comes before it.
  void wake_at(Clock::time_point when);
  void watch_idle_children();
  std::size_t child_count() const;

  std::string bin_;
  PoolOptions options_;
  std::vector<std::optional<Child>> slots_;  // slot 0 first: the child kept when idle
  Scheduler scheduler_;
  std::map<Ticket, std::weak_ptr<PoolTicket>> senders_;
  Ticket tickets_ = 0;
  bool may_grow_ = false;     // a child has answered since the last failure
  bool idle_watch_ = false;   // an IdleCheck is on its way
  // Requests no child took in a row, and failed starts of a child in a row:
  // nothing is handed out before resting_until_.
  std::uint32_t untaken_in_row_ = 0;
  std::uint32_t failed_starts_ = 0;
  Clock::time_point resting_until_{};
  std::optional<Clock::time_point> wake_;  // when the next PoolWake comes
};

// The address of the process-wide pool, through which requests are sent as
// to an actor.
class GeneratorPoolAddress {
 public:
  GeneratorPoolAddress() = default;
  explicit GeneratorPoolAddress(actor::Address<GeneratorPool> pool) : pool_(std::move(pool)) {}

  // One request; its answer, or Closed when the pool has ended (or never ran).
  // (Without a sequence it gets the next one.)
  asio::awaitable<actor::Result<GenerateRequest::Reply>> send(GenerateRequest request) const;
  // The same, with the sequence of the request whose content was rendered.
  asio::awaitable<actor::Result<Rendered>> render(GenerateRequest request) const;

  const actor::Address<GeneratorPool>& address() const { return pool_; }

 private:
  actor::Address<GeneratorPool> pool_;
};

// Starts the pool for `bin`, its first child first. Fails with "Can't start
// generator named: " and `bin`; nothing is started then. The caller
// registers the address (actor::register_singleton).
std::expected<GeneratorPoolAddress, std::string> start_generator_pool(const asio::any_io_executor& executor,
                                                                     std::string bin, PoolOptions options);

// The process-wide pool: the registered one, or, when none is registered, a
// new one for the running program.
GeneratorPoolAddress generator_pool(const asio::any_io_executor& executor);


}  // namespace quorvel::generator
