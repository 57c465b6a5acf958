// The Kademlia DHT without I/O: it is told of peers, of the answers to its requests, of the
// caller's gets, puts, lookups and bootstraps, and of the time, each with `now`, and says which
// request to send to whom, which addresses answers named, what to report and when to call it
// again. The member (kademlia.hpp) carries it over the swarm; tests drive it directly.
//
// What it keeps: the routing table, the record store, the bootstrap schedule and the running
// queries. Not synchronised: its owner calls it from one strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "networking/libp2p/kad/bootstrap.hpp"
#include "networking/libp2p/kad/message.hpp"
#include "networking/libp2p/kad/query.hpp"
#include "networking/libp2p/kad/record_store.hpp"
#include "networking/libp2p/kad/routing_table.hpp"
#include "networking/libp2p/kad/server.hpp"

namespace networking::libp2p::kad {

inline constexpr std::string_view kDefaultProtocol = "/ipfs/kad/1.0.0";

struct KademliaConfig {
  std::string protocol = std::string(kDefaultProtocol);
  RoutingConfig routing;
  // parallelism, replication (num_results) and the time limit of one lookup.
  QueryConfig query;
  StoreLimits store;
  ServerConfig server;
  // One request to one peer, from opening its stream to the answer.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds replication_interval = std::chrono::hours(1);
  std::chrono::milliseconds publication_interval = std::chrono::hours(22);
  std::chrono::milliseconds bootstrap_interval = std::chrono::minutes(5);
  std::chrono::milliseconds bootstrap_throttle = std::chrono::milliseconds(500);
};

using QueryId = std::uint64_t;

struct GetRecordResult {
  enum class Outcome { found, not_found, timeout };
  QueryId id = 0;
  RecordKey key;
  Outcome outcome = Outcome::not_found;
  std::vector<std::uint8_t> value;  // when found
  std::optional<PeerId> from;       // who had it; nothing for our own store
};

struct PutRecordResult {
  enum class Outcome { ok, failed, timeout };
  QueryId id = 0;
  RecordKey key;
  Outcome outcome = Outcome::failed;
  std::size_t stored = 0;  // peers that confirmed a copy
};

struct GetClosestPeersResult {
  QueryId id = 0;
  std::vector<std::uint8_t> key;
  std::vector<PeerId> peers;  // closest first
  bool timed_out = false;
};

struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = true;
  std::vector<Multiaddr> addresses;
  std::size_t bucket = 0;
  std::optional<PeerId> evicted;  // the entry it replaced
};

struct BootstrapResult {
  QueryId id = 0;
  PeerId target;
  std::size_t remaining = 0;  // lookups of this bootstrap still to come
  bool timed_out = false;
};

using KademliaEvent =
    std::variant<GetRecordResult, PutRecordResult, GetClosestPeersResult, RoutingUpdated, BootstrapResult>;

std::string debug_string(const KademliaEvent& event);

// What the owner knows of a peer beside the routing table: addresses (the ones just learnt
// first, then the peer store's) and whether a connection to it is up.
struct PeerContact {
  std::vector<Multiaddr> addresses;
  bool connected = false;
};

// One request of a query for one peer; its answer, or nothing when the exchange failed, comes
// back through on_reply with the same query and peer.
struct OutboundRequest {
  QueryId query = 0;
  PeerId peer;
  Message message;
};

// What a call asks of its caller, appended in order.
struct CoreOutput {
  std::vector<OutboundRequest> requests;
  // Addresses named in answers, for the peer store, in the order to add them.
  std::vector<std::pair<PeerId, Multiaddr>> addresses;
  std::vector<KademliaEvent> events;
  // When tick() is due next (max: nothing is), as of the end of the call.
  TimePoint wake = TimePoint::max();

  void clear() {
    requests.clear();
    addresses.clear();
    events.clear();
    wake = TimePoint::max();
  }
};

class KademliaCore {
 public:
  // Fills a buffer with random bytes: the targets of a bootstrap's bucket refreshes.
  using RandomFill = std::function<void(std::span<std::uint8_t>)>;
  static void os_random(std::span<std::uint8_t> out);
  // Ids of the queries the core starts by itself (bootstraps, republication); they share one
  // space with the caller's.
  using IdSource = std::function<QueryId()>;

  KademliaCore(KademliaConfig config, PeerId local, TimePoint now, IdSource ids, RandomFill random = os_random);

  const KademliaConfig& config() const noexcept { return config_; }
  const PeerId& local_peer_id() const noexcept { return local_; }

  // `peer` is known to speak the protocol: it enters the table (or is refreshed there).
  void on_peer(const PeerId& peer, const PeerContact& contact, TimePoint now, CoreOutput& out);
  // `peer` no longer speaks the protocol.
  void remove_peer(const PeerId& peer);
  void set_connected(const PeerId& peer, bool connected);

  // Looks in our store, then asks the network; ends with the first record found.
  void get_record(QueryId id, RecordKey key, TimePoint now, CoreOutput& out);
  // Stores the record here, then on the closest peers; ok with one confirmed copy.
  void put_record(QueryId id, RecordKey key, std::vector<std::uint8_t> value, TimePoint now, CoreOutput& out);
  void get_closest_peers(QueryId id, std::vector<std::uint8_t> key, TimePoint now, CoreOutput& out);
  void bootstrap(QueryId id, TimePoint now, CoreOutput& out);

  // The answer to a request of `query` from `peer`, nothing when there was none (failed, timed
  // out, of the wrong type). `contact` is what on_peer takes: a peer that answered is one to
  // keep.
  void on_reply(QueryId query, const PeerId& peer, std::optional<Message> reply, const PeerContact& contact,
                TimePoint now, CoreOutput& out);

  // What to answer to an inbound request.
  ServerAction answer(const PeerId& sender, const Message& request, TimePoint now);

  // Pending table entries, expiry, bootstraps, republication and the queries' time limits.
  void tick(TimePoint now, CoreOutput& out);

  // The running queries end without a word.
  void stop() { queries_.clear(); }

  TimePoint next_wake() const;
  const RoutingTable& routing_table() const noexcept { return table_; }
  MemoryStore& store() noexcept { return store_; }
  std::size_t running_queries() const noexcept { return queries_.size(); }

 private:
  struct Query {
    enum class Kind { closest, get_record, put_record, replicate, bootstrap };
    Kind kind;
    std::vector<std::uint8_t> target;  // the record key, or the peer id bytes looked up
    ClosestPeersQuery iter;
    // put_record, replicate: the value, then the PUT_VALUE round.
    std::vector<std::uint8_t> value;
    bool putting = false;
    // Asked to store it and not yet answered. The lookup's own requests still in flight when
    // it ended are not among them: their late answers count for nothing here.
    std::vector<PeerId> put_waiting;
    std::size_t put_ok = 0;
    // bootstrap: the lookups still to come after this one.
    std::vector<PeerId> bootstrap_targets;
    bool buckets_planned = false;
    std::optional<PeerId> bootstrap_target;
  };

  std::vector<PeerId> seeds_for(const Key& target) const;
  std::vector<PeerId> bucket_targets();
  void start_query(Query::Kind kind, std::vector<std::uint8_t> target, std::vector<std::uint8_t> value,
                   QueryId id, TimePoint now, CoreOutput& out);
  void start_bootstrap(QueryId id, TimePoint now, CoreOutput& out);
  void start_bootstrap_lookup(Query& query, const PeerId& target, TimePoint now);
  void drive(QueryId id, TimePoint now, CoreOutput& out);
  void lookup_done(QueryId id, TimePoint now, CoreOutput& out);
  void replicate(bool own, TimePoint now, CoreOutput& out);
  static Message request_for(const Query& query);

  KademliaConfig config_;
  PeerId local_;
  IdSource ids_;
  RandomFill random_;
  RoutingTable table_;
  MemoryStore store_;
  BootstrapSchedule schedule_;
  TimePoint replicate_at_;
  TimePoint publish_at_;
  std::unordered_map<QueryId, Query> queries_;
};

}  // namespace networking::libp2p::kad
