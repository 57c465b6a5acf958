/*
 * Implements the island's state changes and the registry that hands out islands and tick wheels.
 * Callers hold the island's lock and pass in the clock reading. The island turns that reading into
 * scaled time, numbers and logs users messages, and fans RECV texts out to the queues of its
 * synced clients, dropping any client whose queue refuses a push. The registry creates an island
 * on its first lookup, using the clock's reading as the start time. It builds the tick wheels
 * once, on first request, spreads keys over them by hash, and launches background tasks on its own
 * executor or on the runtime's workers.
 */
#include "synchronizer_node/pellart_compat/island.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "synchronizer_node/pellart_compat/tick.hpp"

namespace synchronizer_node::pellart_compat {

std::string_view short_key(std::string_view island_key) {
  return platform::cut_utf8_prefix(island_key, 8);
}

std::string make_timeline() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  // There is one generator per thread, seeded once from the OS when that thread first calls here,
  // so concurrent calls share no generator state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> index(0, kAlphabet.size() - 1);
  std::string id(kTimelineLength, '0');
  for (char& c : id) c = kAlphabet[index(generator)];
  return id;
}

PellartIsland::PellartIsland(std::string_view key, std::string tove_, nlohmann::json flags_,
                             TimePoint now)
    : timeline(make_timeline()),
      tove(std::move(tove_)),
      flags(std::move(flags_)),
      start_time(now),
      id_json(json_string(key)) {}

double PellartIsland::advance_time(TimePoint now) {
  // A clock reading from before the island existed counts as no time at all.
  const auto elapsed = std::max(now - start_time, TimePoint::duration::zero());
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // For example, 1500 ms elapsed at scale 2.0 gives 3000, and 3 ms at scale 0.5 gives floor(1.5) =
  // 1.
  time = std::floor(static_cast<double>(ms) * scale);
  return time;
}

void PellartIsland::broadcast(const SharedText& text, const Endpoint* skip) {
  // The same predicate sizes the shares and picks the recipients in the loop, and the clients do
  // not change between the two passes, so take() runs exactly as many times as the count given.
  const auto receives = [skip](const PellartClient& client) {
    return client.synced && (skip == nullptr || client.addr != *skip);
  };
  // Every recipient's hold on the text counted in one go, not one by one.
  relay::OutgoingShares shares(
      text, static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), receives)));
  bool lost_any = false;
  std::vector<bool> lost;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const PellartClient& client = clients[i];
    if (!receives(client)) continue;
    if (!client.outgoing_tx.push(shares.take())) {
      // The lost flags are allocated only once a push fails, so the common case allocates nothing.
      if (!lost_any) lost.assign(clients.size(), false);
      lost_any = true;
      lost[i] = true;
    }
  }
  if (!lost_any) return;
  // This compacts in place and keeps the survivors in order: with clients A, B and C and B lost, C
  // moves to index 1 and the vector is cut to two.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (lost[i]) continue;
    if (kept != i) clients[kept] = std::move(clients[i]);
    ++kept;
  }
  clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(kept), clients.end());
}

void PellartIsland::prune_closed_clients() {
  std::erase_if(clients, [](const PellartClient& client) { return client.outgoing_tx.closed(); });
}

void PellartIsland::put_client(PellartClient client) {
  // Replacing in place keeps the one-record-per-address rule, so a new connection from an address
  // displaces the older connection's record.
  if (PellartClient* existing = find_client(client.addr)) {
    *existing = std::move(client);
  } else {
    clients.push_back(std::move(client));
  }
}

PellartClient* PellartIsland::find_client(const Endpoint& addr) {
  auto it = std::find_if(clients.begin(), clients.end(),
                         [&](const PellartClient& client) { return client.addr == addr; });
  return it == clients.end() ? nullptr : &*it;
}

std::optional<PellartClient> PellartIsland::take_client(const Endpoint& addr,
                                                         const OutgoingTx& outgoing_tx) {
  auto it = std::find_if(clients.begin(), clients.end(), [&](const PellartClient& client) {
    // Matching the queue as well keeps a closing older connection from removing the record that a
    // newer connection from the same address made.
    return client.addr == addr && client.outgoing_tx.same_queue(outgoing_tx);
  });
  if (it == clients.end()) return std::nullopt;
  std::optional<PellartClient> taken(std::move(*it));
  // The last record is swapped into the hole, so nothing shifts but the order of clients changes.
  if (it != clients.end() - 1) *it = std::move(clients.back());
  clients.pop_back();
  return taken;
}

std::size_t PellartIsland::synced_clients() const {
  return static_cast<std::size_t>(
      std::count_if(clients.begin(), clients.end(), [](const PellartClient& c) { return c.synced; }));
}

SharedText PellartIsland::log_users_message(double t, std::string_view payload) {
  // The seq is taken first so that the logged entry and its RECV carry the same number, which the
  // log also stores for trimming and for SYNC selection.
  const std::uint32_t s = next_seq();
  std::string tail;
  tail.reserve(payload.size() + 1);
  tail += ',';
  tail += payload;
  std::string entry = stamped_entry(t, s, tail);
  // The RECV is built from the entry before the entry is moved into the log.
  SharedText recv = recv_text(entry, id_json);
  messages.append(std::move(entry), s);
  return recv;
}

std::uint64_t PellartIsland::install_tick_signal(TickStop signal) {
  // emplace destroys any previous TickStop, which stops that older stream, and the incremented
  // generation makes ticks_with false for every stream started earlier.
  tick_signal.emplace(std::move(signal));
  return ++tick_generation;
}

bool PellartIsland::stop_ticks() {
  if (!tick_signal) return false;
  // The signal is cleared before stop() runs, so ticks_with already reports false while the stop
  // takes effect.
  std::exchange(tick_signal, std::nullopt)->stop();
  return true;
}

PellartIslandRegistry::PellartIslandRegistry(
    IslandClock clock, std::optional<boost::asio::any_io_executor> task_executor)
    : clock_(std::move(clock)), task_executor_(std::move(task_executor)) {}

IslandHandle PellartIslandRegistry::get(std::string_view key) const {
  // A null handle means there is no island under the key.
  return islands_.get(key).value_or(nullptr);
}

IslandHandle PellartIslandRegistry::get_or_create(std::string_view key, std::string tove,
                                                  nlohmann::json flags) {
  return islands_.get_or_insert(key, [&] {
    // The clock is read when this factory builds the island, and that reading becomes its
    // start_time.
    return std::make_shared<GuardedIsland>(key, std::move(tove), std::move(flags), clock_());
  });
}

void PellartIslandRegistry::remove(std::string_view key) { islands_.erase(key); }

TickWheel& PellartIslandRegistry::tick_wheel(std::string_view key) {
  // The wheels are built once, on the first call from any thread: a single wheel with an explicit
  // executor, otherwise one per worker, each on a strand of its own.
  std::call_once(wheels_made_, [this] {
    const boost::asio::any_io_executor executor = task_executor_ ? *task_executor_ : platform::worker_executor();
    const unsigned count = task_executor_ ? 1 : platform::worker_count();
    for (unsigned i = 0; i < count; ++i) {
      wheels_.push_back(std::make_shared<TickWheel>(platform::new_strand(executor), clock_));
    }
  });
  // The key's hash modulo the wheel count picks the wheel, so within the process a key always
  // lands on the same wheel.
  return *wheels_[std::hash<std::string_view>{}(key) % wheels_.size()];
}

void PellartIslandRegistry::run_due_ticks() {
  // Before the first tick_wheel call there are no wheels, and this does nothing.
  for (const auto& wheel : wheels_) wheel->poke();
}

void PellartIslandRegistry::spawn(boost::asio::awaitable<void> task) const {
  if (task_executor_) {
    platform::spawn(*task_executor_, std::move(task));
  } else {
    platform::spawn(std::move(task));
  }
}


}  // namespace synchronizer_node::pellart_compat
