// Pellart islands: the shared sessions whose clients receive one ordered, stamped stream of
// messages, and the registry that maps island keys to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "platform/async_rwlock.hpp"
#include "platform/sharded_map.hpp"
#include "synchronizer_node/pellart_compat/message_log.hpp"
#include "synchronizer_node/pellart_compat/texts.hpp"
#include "synchronizer_node/relay/outgoing_queue.hpp"

namespace synchronizer_node::pellart_compat {

inline constexpr std::string_view kLogTarget = "synchronizer_node::pellart_compat";

using Endpoint = boost::asio::ip::tcp::endpoint;
using TimePoint = std::chrono::steady_clock::time_point;
// The monotonic clock islands read; tests put a hand-driven one in its place.
using IslandClock = std::function<TimePoint()>;

// The sending half of a connection's outgoing text queue.
using OutgoingTx = relay::OutgoingSender;

// The island key as log lines show it: its first 8 bytes, cut on a character boundary.
std::string_view short_key(std::string_view island_key);

inline constexpr std::uint32_t kInitialSeq = 0xFFFFFFF0;
inline constexpr std::uint64_t kDefaultTickMs = 200;
inline constexpr std::size_t kTimelineLength = 12;

// Twelve characters from [0-9a-z], drawn independently from an OS-seeded generator.
std::string make_timeline();

// Ends the tick stream it was made for: by stop(), or by being dropped. Move-only; an empty
// one (default-built) ends nothing.
class TickStop {
 public:
  TickStop() = default;
  explicit TickStop(std::function<void()> stop) : stop_(std::move(stop)) {}
  TickStop(TickStop&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
  TickStop& operator=(TickStop&& other) noexcept {
    if (this != &other) {
      stop();
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  ~TickStop() { stop(); }
  void stop() noexcept {
    if (auto f = std::exchange(stop_, nullptr)) f();
  }

 private:
  std::function<void()> stop_;
};

// One joined connection.
struct PellartClient {
  Endpoint addr;
  // The JOIN's "user" value, written as JSON; none when the JOIN carried no "user".
  std::optional<std::string> user;
  // Also identifies the connection: a later connection from the same address has a queue of
  // its own.
  OutgoingTx outgoing_tx;
  // Set once the client's SYNC is built; only synced clients receive RECV and TICK.
  bool synced = false;
};

// One island's state. It does no locking of its own: it lives inside a GuardedIsland and every
// access happens under that island's lock held in write mode. Operations take the time as an
// argument and never block.
struct PellartIsland {
  PellartIsland(std::string_view key, std::string tove, nlohmann::json flags, TimePoint now);

  // The island time: whole milliseconds since creation, times the current scale, floored.
  // Stored in `time` as well.
  double advance_time(TimePoint now);

  // Takes the next sequence number (wrapping) and returns it.
  std::uint32_t next_seq() { return ++seq; }

  // Pushes `text` into the queue of every synced client other than `skip`, then drops the
  // clients whose queue turned out closed.
  void broadcast(const SharedText& text, const Endpoint* skip = nullptr);
  // Drops every client whose queue is closed.
  void prune_closed_clients();
  // Stores `client`, replacing any record under its address.
  void put_client(PellartClient client);
  PellartClient* find_client(const Endpoint& addr);
  // Removes the record under `addr` when it belongs to the connection of `outgoing_tx`;
  // returns the removed record.
  std::optional<PellartClient> take_client(const Endpoint& addr, const OutgoingTx& outgoing_tx);
  std::size_t synced_clients() const;

  // Logs a users message as the next stamped entry [time, seq, payload] and returns the RECV
  // text that carries it.
  SharedText log_users_message(double time, std::string_view payload);

  // The tick bookkeeping: a tick stream is told its generation when it starts and goes on
  // only while the island's signal is still the one it was started with.
  std::uint64_t install_tick_signal(TickStop signal);
  bool ticks_with(std::uint64_t generation) const {
    return tick_signal.has_value() && tick_generation == generation;
  }
  // Takes the tick signal out and stops its ticks; false when there was none.
  bool stop_ticks();

  MessageLog messages;
  std::string snapshot_url;
  const std::string timeline;
  const std::string tove;
  const nlohmann::json flags;
  // The joined clients, at most one record per address, in no particular order; a vector
  // because every SEND walks all of them.
  std::vector<PellartClient> clients;
  const TimePoint start_time;
  double time = 0.0;
  double scale = 1.0;
  std::uint64_t tick_ms = kDefaultTickMs;
  double snapshot_time = -1.0;
  // Present while ticks run for the island (Tick wheel, tick.hpp).
  std::optional<TickStop> tick_signal;
  std::uint64_t tick_generation = 0;
  std::uint32_t seq = kInitialSeq;
  std::uint32_t snapshot_seq = 0;
  // The island key as a JSON text: the "id" of every RECV, TICK and SYNC.
  const std::string id_json;
};

// An island behind its own lock, shared by everyone who looked it up; every access takes the
// lock in write mode.
using GuardedIsland = platform::AsyncRwLock<PellartIsland>;
using IslandHandle = std::shared_ptr<GuardedIsland>;

class TickWheel;

// Island key to island, shared by every connection of the node. Safe for concurrent use;
// lookups of different keys do not contend, and no call waits for an island lock.
class PellartIslandRegistry {
 public:
  // Background tasks (tick tasks, snapshot forwarding) run on `task_executor`, or on the
  // runtime's workers when none is given.
  explicit PellartIslandRegistry(
      IslandClock clock = std::chrono::steady_clock::now,
      std::optional<boost::asio::any_io_executor> task_executor = std::nullopt);

  IslandHandle get(std::string_view key) const;
  // Creates the island when absent, with `tove` and `flags`; an existing island keeps its own.
  IslandHandle get_or_create(std::string_view key, std::string tove, nlohmann::json flags);
  void remove(std::string_view key);

  TimePoint now() const { return clock_(); }
  const IslandClock& clock() const { return clock_; }

  // Starts a background task that nobody waits for.
  void spawn(boost::asio::awaitable<void> task) const;

  // The tick wheel that serves the island of `key`: one per worker (one on `task_executor`),
  // islands spread over them by key. Made on first use.
  TickWheel& tick_wheel(std::string_view key);
  // Ticks, soon, every island whose tick is due by the clock now. The wheels' timers do that
  // by themselves; a test whose clock it moves by hand calls this.
  void run_due_ticks();

 private:
  IslandClock clock_;
  std::optional<boost::asio::any_io_executor> task_executor_;
  platform::ShardedMap<std::string, IslandHandle> islands_;
  std::once_flag wheels_made_;
  std::vector<std::shared_ptr<TickWheel>> wheels_;
};

}  // namespace synchronizer_node::pellart_compat
