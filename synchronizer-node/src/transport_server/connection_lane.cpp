/*
 * Batches deliveries for the connections of one lane. enlist queues a member under the mutex and
 * posts a pass onto the lane's strand only when none is already posted. Each pass takes at most
 * kMembersPerPass members, posts the next pass if any remain, then calls deliver on each outside
 * the lock. ConnectionLanes builds at least one lane, each on a new strand, and hands them out in
 * turn.
 */
#include "synchronizer_node/transport_server/connection_lane.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/runtime.hpp"

namespace synchronizer_node::transport_server {

void ConnectionLane::enlist(std::shared_ptr<Member> member) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(member));
    // Only the first enlister since the last pass sees scheduled_ false and posts; later ones ride
    // on that pass.
    post = !std::exchange(scheduled_, true);
  }
  if (post) schedule_pass();
}

void ConnectionLane::schedule_pass() { boost::asio::post(strand_, PassTask(shared_from_this())); }

ConnectionLane::PassTask::~PassTask() {
  // lane_ is still set only if the task never ran, since operator() clears it, and a moved-from
  // task holds nothing.
  if (lane_) lane_->drop_ready();
}

void ConnectionLane::PassTask::operator()() { std::exchange(lane_, nullptr)->pass(); }

void ConnectionLane::drop_ready() noexcept {
  std::deque<std::shared_ptr<Member>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(ready_);
    scheduled_ = false;
  }
  // Released outside the lock: the last holder of a member may be this list.
}

void ConnectionLane::pass() {
  std::vector<std::shared_ptr<Member>> batch;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    // For example, with 300 ready the passes take 128, 128 and then 44, each posting the next
    // before delivering.
    const std::size_t take = std::min(ready_.size(), kMembersPerPass);
    batch.assign(std::make_move_iterator(ready_.begin()),
                 std::make_move_iterator(ready_.begin() + static_cast<std::ptrdiff_t>(take)));
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(take));
    more = !ready_.empty();
    // scheduled_ stays true exactly when another pass is about to be posted, so enlist does not
    // post a second one.
    scheduled_ = more;
  }
  // The rest waits behind whatever else the strand has to do.
  if (more) schedule_pass();
  // deliver runs outside the mutex, so a member can enlist itself again from inside it without
  // deadlock.
  for (const auto& member : batch) member->deliver();
}

ConnectionLanes::ConnectionLanes(const boost::asio::any_io_executor& executor, unsigned count) {
  // A count of 0 still builds one lane, so next never takes a modulus by zero.
  for (unsigned i = 0; i < std::max(count, 1U); ++i) {
    lanes_.push_back(std::make_shared<ConnectionLane>(platform::new_strand(executor)));
  }
}

const std::shared_ptr<ConnectionLane>& ConnectionLanes::next() {
  const auto& lane = lanes_[next_];
  next_ = (next_ + 1) % lanes_.size();
  return lane;
}

}  // namespace synchronizer_node::transport_server
