#include "synchronizer_node/transport_server/connection_lane.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace synchronizer_node::transport_server {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// A connection as the lane sees it: it holds its lane, as a real one does, and counts its
// deliveries and those that ran off the lane's strand.
class CountingMember final : public ConnectionLane::Member {
 public:
  CountingMember(std::shared_ptr<ConnectionLane> lane, const Strand& strand)
      : lane_(std::move(lane)), strand_(strand) {}

  void deliver() noexcept override {
    ++delivered;
    if (!strand_.running_in_this_thread()) ++off_strand;
  }

  int delivered = 0;
  int off_strand = 0;

 private:
  const std::shared_ptr<ConnectionLane> lane_;
  const Strand strand_;
};

TEST(ConnectionLane, EveryEnlistedMemberIsDeliveredOnceOnTheStrandAcrossPasses) {
  // One pass serves at most kMembersPerPass; the rest go in the passes after it.
  for (const std::size_t count : {std::size_t{1}, ConnectionLane::kMembersPerPass,
                                  ConnectionLane::kMembersPerPass + 1, std::size_t{300}}) {
    asio::io_context context;
    const Strand strand = asio::make_strand(context);
    auto lane = std::make_shared<ConnectionLane>(strand);
    std::vector<std::shared_ptr<CountingMember>> members;
    for (std::size_t i = 0; i < count; ++i) {
      members.push_back(std::make_shared<CountingMember>(lane, strand));
      lane->enlist(members.back());
    }
    EXPECT_EQ(members.front()->delivered, 0) << "nothing is delivered inside enlist";
    context.run();
    for (const auto& member : members) {
      EXPECT_EQ(member->delivered, 1) << count << " members";
      EXPECT_EQ(member->off_strand, 0) << count << " members";
    }
    // The lane is idle again: the next enlist posts a pass of its own.
    lane->enlist(members.front());
    context.restart();
    context.run();
    EXPECT_EQ(members.front()->delivered, 2) << count << " members";
  }
}

// A context that shuts down with a pass still queued destroys the pass unrun. The members it
// would have served hold the lane, which holds them until served: the lane lets them go then,
// or they would outlive everything (a process's runtime ends so on exit, every test's too).
TEST(ConnectionLane, MembersWaitingForAPassThatNeverRunsAreReleased) {
  std::vector<std::weak_ptr<CountingMember>> members;
  std::weak_ptr<ConnectionLane> lane_left;
  std::optional<asio::io_context> context(std::in_place);
  {
    const Strand strand = asio::make_strand(*context);
    auto lane = std::make_shared<ConnectionLane>(strand);
    lane_left = lane;
    for (int i = 0; i < 3; ++i) {
      auto member = std::make_shared<CountingMember>(lane, strand);
      lane->enlist(member);
      members.push_back(member);
    }
  }
  // Only the queued pass and the members hold the lane now.
  ASSERT_FALSE(lane_left.expired());
  context.reset();
  for (const auto& member : members) EXPECT_TRUE(member.expired());
  EXPECT_TRUE(lane_left.expired());
}

}  // namespace
}  // namespace synchronizer_node::transport_server
