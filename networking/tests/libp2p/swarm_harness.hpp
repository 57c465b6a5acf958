// Swarms on loopback for the layer's tests: an echo member and an event log to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "networking/libp2p/swarm.hpp"
#include "platform/runtime.hpp"

namespace networking::libp2p::testing {

inline constexpr std::string_view kEcho = "/echo/1.0.0";

// Sends back whatever arrives on an inbound echo stream, then closes its side.
class EchoBehaviour final : public Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEcho)}; }
  void on_start(Swarm& swarm) override { executor_ = swarm.executor(); }
  void on_inbound_stream(Stream stream) override {
    platform::spawn(executor_, echo(std::move(stream)));
  }

 private:
  static boost::asio::awaitable<void> echo(Stream stream) {
    std::vector<std::uint8_t> chunk;
    boost::system::error_code error;
    for (;;) {
      co_await stream.read_chunk(chunk, error);
      if (error || chunk.empty()) break;
      co_await stream.write(chunk, error);
      if (error) break;
    }
    stream.close();
  }

  boost::asio::any_io_executor executor_;
};

// Every event a swarm (or a member) reported, for tests to wait on from their own thread.
template <class Variant>
class BasicEventLog {
 public:
  std::function<void(const Variant&)> handler() {
    return [this](const Variant& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }

  // The first event that satisfies `match`, waiting up to `timeout` for it.
  template <class Event>
  std::optional<Event> wait_for(std::function<bool(const Event&)> match = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& event : events_) {
        if (const auto* e = std::get_if<Event>(&event); e && (!match || match(*e))) {
          found = *e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // How many events satisfy `match`, waiting up to `timeout` for there to be `count`.
  template <class Event>
  std::size_t wait_count(std::size_t count, std::function<bool(const Event&)> match = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    changed_.wait_for(lock, timeout, [&] {
      seen = 0;
      for (const auto& event : events_) {
        if (const auto* e = std::get_if<Event>(&event); e && (!match || match(*e))) ++seen;
      }
      return seen >= count;
    });
    return seen;
  }

  std::vector<Variant> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Variant> events_;
};

using EventLog = BasicEventLog<SwarmEvent>;

// Runs `f` on `strand` (where members and the swarm's own state live) and returns its result.
template <class F>
auto run_on(const Swarm::Strand& strand, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  boost::asio::post(strand, [&task] { task(); });
  return result.get();
}

// A started swarm with an echo member, the `members` given (which must outlive it) and its
// log; stopped on destruction.
struct TestNode {
  explicit TestNode(const boost::asio::any_io_executor& executor, SwarmConfig config = {},
                    Keypair key = Keypair::generate(), std::vector<Behaviour*> members = {})
      : swarm(Swarm::create(executor, std::move(key), with_echo(members), config, log.handler())) {
    swarm->start();
  }
  ~TestNode() {
    boost::asio::co_spawn(swarm->executor(), swarm->stop(), boost::asio::use_future).get();
  }

  // Listens on `address` and returns the first address it reports, with our peer id.
  Multiaddr listen(const std::string& address) {
    std::string error;
    const auto parsed = Multiaddr::parse(address, error);
    const auto id = swarm->listen(*parsed);
    if (!id) return {};
    const auto event = log.wait_for<NewListenAddr>([&](const NewListenAddr& e) { return e.listener == *id; });
    return event ? event->address.with_peer_id(swarm->local_peer_id()) : Multiaddr();
  }

  std::vector<Behaviour*> with_echo(std::vector<Behaviour*> members) {
    members.insert(members.begin(), &echo);
    return members;
  }

  EchoBehaviour echo;
  EventLog log;
  std::shared_ptr<Swarm> swarm;
};

inline boost::asio::awaitable<void> write_all_and_close(Stream& stream, const std::vector<std::uint8_t>& data,
                                                 boost::system::error_code& error, bool& written) {
  co_await stream.write(data, error);
  stream.close();
  written = true;
}

// Writes `data` on a new echo stream and reads it all back into `received`.
inline boost::asio::awaitable<void> echo_round_trip(Swarm& swarm, const PeerId& peer,
                                             const std::vector<std::uint8_t>& data,
                                             std::vector<std::uint8_t>& received,
                                             boost::system::error_code& error) {
  std::vector<std::string> protocols{std::string(kEcho)};
  Stream stream = co_await swarm.open_stream(peer, std::move(protocols), error);
  if (error) co_return;
  EXPECT_EQ(stream.protocol(), kEcho);
  EXPECT_EQ(stream.peer(), peer);
  // Write and read at once, or the echo's window would fill.
  boost::system::error_code write_error;
  bool written = false;
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, write_all_and_close(stream, data, write_error, written),
                        boost::asio::detached);
  std::vector<std::uint8_t> chunk;
  for (;;) {
    co_await stream.read_chunk(chunk, error);
    if (error || chunk.empty()) break;
    received.insert(received.end(), chunk.begin(), chunk.end());
  }
  EXPECT_TRUE(written);
  EXPECT_FALSE(write_error) << write_error.message();
}

}  // namespace networking::libp2p::testing
