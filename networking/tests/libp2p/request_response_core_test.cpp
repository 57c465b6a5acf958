// StreamSlots driven directly: scripts of acquisitions, waits, releases, ends of connections and
// the passing of time, with what each step hands over or gives up.
#include "networking/libp2p/request_response_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace networking::libp2p::slots_test {
namespace {

using namespace std::chrono_literals;
using TimePoint = StreamSlots::TimePoint;

// Step times are written as seconds after kT0.
const TimePoint kT0 = TimePoint{} + 1000h;

struct Step {
  enum class Op { acquire, wait, release, forget, expire, clear } op;
  ConnectionId connection = 1;
  StreamSlots::Ticket ticket = 0;  // wait
  // For wait the deadline and for expire the current time, both as offsets from kT0.
  std::chrono::seconds at{};      // wait: its deadline; expire: now (from kT0)
  // Released or expired tickets are written in the form text() makes.
  std::string expected;           // what the step gave: "yes", "no", "#3", "#1 #2", ""
};

// In ascending order: the order across connections is not kept.
std::string text(std::vector<StreamSlots::Ticket> tickets) {
  std::sort(tickets.begin(), tickets.end());
  std::string out;
  // For tickets {7, 6} this gives "#6 #7"; no tickets give "".
  for (const auto t : tickets) out += (out.empty() ? "#" : " #") + std::to_string(t);
  return out;
}

TEST(StreamSlots, SlotsAreCountedPerConnectionAndHandedToWaitersInTurn) {
  using Op = Step::Op;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t in_use_after;  // of connection 1
    // The expected next_wake: the earliest deadline among waiters still waiting, or
    // TimePoint::max() when none are left.
    TimePoint wake_after;
  };
  // Case two traced: two acquires fill connection 1. Ticket 3 waits until 30 s and ticket 4 until
  // 10 s. The release hands the slot to #3, the first to wait, not the one with the earlier
  // deadline. So in_use stays 2, another acquire is refused, and #4's deadline, kT0 + 10s, is the
  // next wake. In case three, the second release finds nothing held, and the count stays at zero
  // rather than going below.
  const Case cases[] = {
      {"two slots, a third is refused, another connection has its own",
       {{Op::acquire, 1, 0, {}, "yes"}, {Op::acquire, 1, 0, {}, "yes"}, {Op::acquire, 1, 0, {}, "no"},
        {Op::acquire, 2, 0, {}, "yes"}},
       2, TimePoint::max()},
      {"a release hands the slot to the first waiter, not back to the pool",
       {{Op::acquire, 1, 0, {}, "yes"}, {Op::acquire, 1, 0, {}, "yes"}, {Op::wait, 1, 3, 30s, ""},
        {Op::wait, 1, 4, 10s, ""}, {Op::release, 1, 0, {}, "#3"}, {Op::acquire, 1, 0, {}, "no"}},
       2, kT0 + 10s},
      {"without waiters a release frees the slot",
       {{Op::acquire, 1, 0, {}, "yes"}, {Op::release, 1, 0, {}, ""}, {Op::release, 1, 0, {}, ""},
        {Op::acquire, 1, 0, {}, "yes"}},
       1, TimePoint::max()},
      {"waiters give up at their own deadline, the earliest first",
       {{Op::acquire, 1, 0, {}, "yes"}, {Op::acquire, 1, 0, {}, "yes"}, {Op::wait, 1, 5, 30s, ""},
        {Op::wait, 1, 6, 10s, ""}, {Op::wait, 2, 7, 10s, ""}, {Op::expire, 0, 0, 9s, ""},
        {Op::expire, 0, 0, 10s, "#6 #7"}, {Op::release, 1, 0, {}, "#5"}},
       2, TimePoint::max()},
      {"the end of a connection lets its waiters go and forgets its count",
       {{Op::acquire, 1, 0, {}, "yes"}, {Op::acquire, 1, 0, {}, "yes"}, {Op::wait, 1, 8, 30s, ""},
        {Op::wait, 2, 9, 20s, ""}, {Op::forget, 1, 0, {}, "#8"}, {Op::release, 1, 0, {}, ""}},
       0, kT0 + 20s},
      {"clear lets everyone go",
       {{Op::wait, 1, 1, 30s, ""}, {Op::wait, 2, 2, 30s, ""}, {Op::clear, 0, 0, {}, "#1 #2"}},
       0, TimePoint::max()},
  };
  for (const Case& c : cases) {
    // Each connection gets two slots.
    StreamSlots slots(2);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      std::string got;
      switch (s.op) {
        case Op::acquire: got = slots.try_acquire(s.connection) ? "yes" : "no"; break;
        case Op::wait: slots.wait(s.connection, s.ticket, kT0 + s.at); break;
        case Op::release:
          // A release that hands on no slot gives back no ticket, and got stays "".
          if (const auto t = slots.release(s.connection)) got = text({*t});
          break;
        case Op::forget: got = text(slots.forget(s.connection)); break;
        case Op::expire: got = text(slots.expire(kT0 + s.at)); break;
        case Op::clear: got = text(slots.clear()); break;
      }
      EXPECT_EQ(got, s.expected) << c.name << ", step " << i;
    }
    EXPECT_EQ(slots.in_use(1), c.in_use_after) << c.name;
    // After forget in case five, only ticket 9 on connection 2 is still waiting, so the wake is
    // kT0 + 20s.
    EXPECT_EQ(slots.next_wake(), c.wake_after) << c.name;
  }
}

}  // namespace
}  // namespace networking::libp2p::slots_test
