// Lanes of WebSocket connections: a connection belongs to one lane, whose strand runs its
// session, and texts queued for the connections of a lane are written in passes over all those
// that are ready, one handler for many connections, instead of one wake-up of each
// connection's session per text.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace synchronizer_node::transport_server {

// Shared by its connections and whoever enlists them; enlist is safe from any thread.
class ConnectionLane : public std::enable_shared_from_this<ConnectionLane> {
 public:
  // A connection, as a lane serves it: deliver() runs on the lane's strand.
  class Member {
   public:
    virtual void deliver() noexcept = 0;

   protected:
    ~Member() = default;
  };

  // The most members one pass serves before it lets the strand's other work in.
  static constexpr std::size_t kMembersPerPass = 128;

  explicit ConnectionLane(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

  const boost::asio::any_io_executor& strand() const noexcept { return strand_; }

  // `member` is served in the lane's next pass.
  void enlist(std::shared_ptr<Member> member);

 private:
  // The posted pass. Destroyed unrun (its context shut down with it still queued), it lets
  // go of the members waiting for it: they hold the lane, and would otherwise hold each
  // other for good.
  class PassTask {
   public:
    explicit PassTask(std::shared_ptr<ConnectionLane> lane) noexcept : lane_(std::move(lane)) {}
    PassTask(PassTask&&) noexcept = default;
    PassTask& operator=(PassTask&&) = delete;
    ~PassTask();
    void operator()();

   private:
    std::shared_ptr<ConnectionLane> lane_;
  };

  void schedule_pass();
  void pass();
  void drop_ready() noexcept;

  const boost::asio::any_io_executor strand_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Member>> ready_;  // under mutex_
  bool scheduled_ = false;                     // a pass is posted; under mutex_
};

// The lanes of one WebSocket endpoint, one per worker, handed to new connections in turn.
class ConnectionLanes {
 public:
  ConnectionLanes(const boost::asio::any_io_executor& executor, unsigned count);
  const std::shared_ptr<ConnectionLane>& next();

 private:
  std::vector<std::shared_ptr<ConnectionLane>> lanes_;
  std::size_t next_ = 0;  // used by the accept loop only
};

}  // namespace synchronizer_node::transport_server
