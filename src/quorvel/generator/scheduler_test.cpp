#include "quorvel/generator/scheduler.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::generator {
namespace {

using namespace std::chrono_literals;
using TimePoint = Scheduler::TimePoint;

const TimePoint kStart{};

GenerateRequest request_for(const std::string& output, Sequence sequence, const std::string& input = "clip",
                            bool asked = true, const std::string& show = "show", bool held = false) {
  GenerateRequest request(input, output);
  request.sequence = sequence;
  request.asked = asked;
  request.show = show;
  request.held = held;
  return request;
}

// Hands out everything that may start now and answers it at once: the
// outputs in the order served.
std::vector<std::string> serve_all(Scheduler& scheduler, TimePoint now) {
  std::vector<std::string> served;
  while (auto work = scheduler.next(now)) {
    served.push_back(work->request.output.string());
    scheduler.rendered(work->request.output);
  }
  return served;
}

TEST(SchedulerTest, SequencesGrow) {
  const Sequence first = next_sequence();
  EXPECT_LT(first, next_sequence());
}

// A snapshot asked again while it renders renders once more afterwards with
// the newest content only, and never twice at once; the requests superseded
// meanwhile are answered with the newest render's outcome.
TEST(SchedulerTest, NewestContentRendersOnceAfterTheRunningRender) {
  Scheduler scheduler;
  scheduler.want(1, request_for("s.jpg", 10, "first"), kStart);
  auto running = scheduler.next(kStart);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->request.input, "first");
  scheduler.want(2, request_for("s.jpg", 11, "second"), kStart);
  scheduler.want(3, request_for("s.jpg", 12, "third"), kStart);
  EXPECT_FALSE(scheduler.has_work(kStart));
  EXPECT_FALSE(scheduler.next(kStart)) << "never two renders of one snapshot";
  EXPECT_EQ(scheduler.waiting(), 1U);
  EXPECT_EQ(scheduler.rendered("s.jpg"), (std::vector<Ticket>{1}));
  auto again = scheduler.next(kStart);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->request.input, "third");
  EXPECT_EQ(again->request.sequence, 12U);
  EXPECT_EQ(scheduler.rendered("s.jpg"), (std::vector<Ticket>{2, 3}));
  EXPECT_FALSE(scheduler.next(kStart));
  EXPECT_EQ(scheduler.waiting() + scheduler.rendering(), 0U);
}

// Requests of one snapshot that arrive out of their order: the older one
// never overwrites the newer, whether the newer waits or renders.
TEST(SchedulerTest, AnOlderRequestArrivingLateJoinsTheNewer) {
  struct Case {
    const char* title;
    bool newer_rendering;  // the newer one is handed out before the older arrives
  } const cases[] = {{"newer waiting", false}, {"newer rendering", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Scheduler scheduler;
    scheduler.want(1, request_for("s.jpg", 20, "new look"), kStart);
    std::optional<Dispatch> work;
    if (c.newer_rendering) work = scheduler.next(kStart);
    scheduler.want(2, request_for("s.jpg", 19, "old look", false), kStart);
    if (!c.newer_rendering) work = scheduler.next(kStart);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->request.input, "new look");
    std::vector<Ticket> answered = scheduler.rendered("s.jpg");
    std::ranges::sort(answered);
    EXPECT_EQ(answered, (std::vector<Ticket>{1, 2}));
    EXPECT_FALSE(scheduler.next(kStart)) << "the old look is never rendered";
  }
}

// Host-asked work goes first, the shows take turns, a show's work in its
// order; a background request that meets a host-asked one of its snapshot
// is served as host-asked.
TEST(SchedulerTest, HostAskedFirstShowsInTurnAndPromotion) {
  struct Want {
    const char* output;
    bool asked;
    const char* show;
  };
  struct Case {
    const char* title;
    std::vector<Want> wants;
    std::vector<std::string> served;
  } const cases[] = {
      {"asked overtake background", {{"b1", false, "x"}, {"b2", false, "x"}, {"a1", true, "x"}}, {"a1", "b1", "b2"}},
      {"shows alternate", {{"x1", false, "x"}, {"x2", false, "x"}, {"y1", false, "y"}}, {"x1", "y1", "x2"}},
      {"background met by asked is asked", {{"b1", false, "x"}, {"s", false, "x"}, {"s", true, "x"}}, {"s", "b1"}},
      {"asked met by background stays asked", {{"b1", false, "x"}, {"s", true, "x"}, {"s", false, "x"}}, {"s", "b1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Scheduler scheduler;
    Sequence sequence = 0;
    Ticket ticket = 0;
    for (const Want& want : c.wants)
      scheduler.want(++ticket, request_for(want.output, ++sequence, "clip", want.asked, want.show), kStart);
    EXPECT_EQ(serve_all(scheduler, kStart), c.served);
  }
}

// Held work waits its own back-off: 250 ms, doubled at each hold in a row,
// at most 30 s; a held snapshot holds back no other.
TEST(SchedulerTest, HeldWorkWaitsItsOwnBackOff) {
  Scheduler scheduler;
  TimePoint now = kStart;
  Sequence sequence = 0;
  const std::vector<std::chrono::milliseconds> pauses{250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    scheduler.want(1, request_for("held.jpg", ++sequence, "clip", true, "show", true), now);
    scheduler.want(2, request_for("free.jpg", ++sequence), now);
    EXPECT_EQ(serve_all(scheduler, now), (std::vector<std::string>{"free.jpg"}));
    EXPECT_EQ(scheduler.next_due(now), now + pause);
    EXPECT_FALSE(scheduler.next(now + pause - 1ms));
    EXPECT_EQ(serve_all(scheduler, now + pause), (std::vector<std::string>{"held.jpg"}));
    now += pause;
  }
  // A request that is not held ends the hold: no pause, and the count starts afresh.
  scheduler.want(3, request_for("held.jpg", ++sequence), now);
  EXPECT_EQ(serve_all(scheduler, now), (std::vector<std::string>{"held.jpg"}));
  scheduler.want(4, request_for("held.jpg", ++sequence, "clip", true, "show", true), now);
  EXPECT_EQ(scheduler.next_due(now), now + 250ms);
  EXPECT_EQ(scheduler.held(), 1U);
}

// Two held snapshots each keep their own back-off; once the machine takes
// writes (release), a show's held work is due at once and its back-off
// starts afresh, while another show's stays held.
TEST(SchedulerTest, ReleaseMakesAShowsHeldWorkDue) {
  Scheduler scheduler;
  TimePoint now = kStart;
  for (int round = 0; round < 3; ++round) {
    scheduler.want(1, request_for("long.jpg", next_sequence(), "clip", true, "a", true), now);
    serve_all(scheduler, now + 1h);
  }
  scheduler.want(2, request_for("short.jpg", next_sequence(), "clip", true, "a", true), now);
  scheduler.want(3, request_for("other.jpg", next_sequence(), "clip", true, "b", true), now);
  scheduler.want(4, request_for("long.jpg", next_sequence(), "clip", true, "a", true), now);
  EXPECT_EQ(scheduler.next_due(now), now + 250ms);  // the short one's
  EXPECT_EQ(serve_all(scheduler, now + 250ms), (std::vector<std::string>{"other.jpg", "short.jpg"}));
  EXPECT_FALSE(scheduler.next(now + 250ms)) << "the fourth hold of long.jpg waits 2 s";
  scheduler.want(5, request_for("other.jpg", next_sequence(), "clip", true, "b", true), now + 250ms);
  scheduler.release("a", now + 300ms);
  EXPECT_EQ(serve_all(scheduler, now + 300ms), (std::vector<std::string>{"long.jpg"}));
  EXPECT_FALSE(scheduler.next(now + 300ms)) << "show b is still held";
  scheduler.want(6, request_for("long.jpg", next_sequence(), "clip", true, "a", true), now + 300ms);
  EXPECT_EQ(scheduler.next_due(now + 300ms), now + 550ms);  // afresh: 250 ms
}

// A hold that lasts ten minutes is reported once with the number held, and
// again only after every hold has ended and a new one has lasted as long.
TEST(SchedulerTest, ALongHoldIsReportedOnce) {
  Scheduler scheduler;
  TimePoint now = kStart;
  auto hold = [&](const char* output) {
    scheduler.want(1, request_for(output, next_sequence(), "clip", true, "show", true), now);
  };
  hold("a.jpg");
  hold("b.jpg");
  EXPECT_EQ(scheduler.held(), 2U);
  EXPECT_FALSE(scheduler.long_hold(now + 9min));
  EXPECT_EQ(scheduler.long_hold(now + 10min), std::optional<std::size_t>(2));
  EXPECT_FALSE(scheduler.long_hold(now + 20min));
  scheduler.release("show", now + 21min);
  serve_all(scheduler, now + 21min);  // rendered: nothing waits held
  EXPECT_EQ(scheduler.held(), 0U);
  EXPECT_FALSE(scheduler.long_hold(now + 21min));
  now += 30min;
  hold("a.jpg");
  EXPECT_FALSE(scheduler.long_hold(now + 5min));
  EXPECT_EQ(scheduler.long_hold(now + 10min), std::optional<std::size_t>(1));
}

// Work no child took goes back in line ahead of what waits, with its
// tickets; a newer request that came meanwhile takes its place and answers
// them too.
TEST(SchedulerTest, UntakenWorkGoesBackInLine) {
  Scheduler scheduler;
  scheduler.want(1, request_for("first.jpg", 1), kStart);
  scheduler.want(2, request_for("second.jpg", 2), kStart);
  auto work = scheduler.next(kStart);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->request.output, "first.jpg");
  scheduler.untaken("first.jpg");
  work = scheduler.next(kStart);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->request.output, "first.jpg");
  scheduler.want(3, request_for("first.jpg", 3, "newer"), kStart);
  scheduler.untaken("first.jpg");
  work = scheduler.next(kStart);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->request.input, "newer");
  EXPECT_EQ(scheduler.rendered("first.jpg"), (std::vector<Ticket>{1, 3}));
}

// A snapshot that is gone: what waits is answered without a render, a
// render under way ends as it will, a hold ends.
TEST(SchedulerTest, ForgottenSnapshotsAreNotRendered) {
  Scheduler scheduler;
  scheduler.want(1, request_for("gone.jpg", 1), kStart);
  ASSERT_TRUE(scheduler.next(kStart));
  scheduler.want(2, request_for("gone.jpg", 2), kStart);
  scheduler.want(3, request_for("held.jpg", 3, "clip", true, "show", true), kStart);
  scheduler.want(4, request_for("kept.jpg", 4), kStart);
  EXPECT_EQ(scheduler.held(), 1U);
  std::vector<Ticket> answered = scheduler.forget({{"gone.jpg", 5}, {"held.jpg", 3}, {"unknown.jpg", 9}});
  std::ranges::sort(answered);
  EXPECT_EQ(answered, (std::vector<Ticket>{2, 3}));
  EXPECT_EQ(scheduler.held(), 0U);
  // A request that was on its way when its snapshot went is refused; one made
  // after it was made again is taken.
  EXPECT_FALSE(scheduler.want(5, request_for("held.jpg", 3), kStart));
  EXPECT_FALSE(scheduler.want(6, request_for("unknown.jpg", 8), kStart));
  EXPECT_TRUE(scheduler.want(7, request_for("unknown.jpg", 10), kStart));
  EXPECT_EQ(serve_all(scheduler, kStart + 1h), (std::vector<std::string>{"kept.jpg", "unknown.jpg"}));
  EXPECT_EQ(scheduler.rendered("gone.jpg"), (std::vector<Ticket>{1}));
  EXPECT_EQ(scheduler.drop_all(), std::vector<Ticket>{});

  // A render under way that no child takes after its snapshot went is not
  // handed out again: its tickets are answered.
  scheduler.want(8, request_for("late.jpg", 11), kStart);
  ASSERT_TRUE(scheduler.next(kStart));
  EXPECT_TRUE(scheduler.forget({{"late.jpg", 11}}).empty());
  EXPECT_EQ(scheduler.untaken("late.jpg"), std::vector<Ticket>{8});
  EXPECT_FALSE(scheduler.next(kStart + 1h));
}

TEST(SchedulerTest, AbandonedWorkIsDroppedAndDropAllAnswersEveryone) {
  Scheduler scheduler;
  scheduler.want(1, request_for("a.jpg", 1), kStart);
  scheduler.want(2, request_for("b.jpg", 2), kStart);
  scheduler.want(3, request_for("b.jpg", 3), kStart);
  scheduler.drop_abandoned([](Ticket ticket) { return ticket != 1 && ticket != 2; });
  EXPECT_EQ(scheduler.waiting(), 1U);
  auto work = scheduler.next(kStart);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->request.output, "b.jpg");
  scheduler.want(4, request_for("c.jpg", 4), kStart);
  std::vector<Ticket> all = scheduler.drop_all();
  std::ranges::sort(all);
  EXPECT_EQ(all, (std::vector<Ticket>{2, 3, 4}));
}

}  // namespace
}  // namespace quorvel::generator
