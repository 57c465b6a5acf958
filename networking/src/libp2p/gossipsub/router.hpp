// The gossipsub v1.1 router, without I/O: it is told of peers, received RPCs, the caller's
// subscriptions and publications and the heartbeat, each with the time `now`, and says what to
// send to whom, whom to dial and what to report. The behaviour (gossipsub.hpp) carries it over
// the swarm; tests and the fuzz target drive it directly.
//
// What it keeps: the peers with their topics, our topics with their meshes, fanout for topics
// we publish to without subscribing, backoffs after prunes, explicit peers, the seen cache and
// the message cache. Not synchronised: its owner calls it from one strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "networking/libp2p/gossipsub/config.hpp"
#include "networking/libp2p/gossipsub/message.hpp"
#include "networking/libp2p/gossipsub/message_cache.hpp"
#include "networking/libp2p/gossipsub/message_id.hpp"
#include "networking/libp2p/gossipsub/rpc.hpp"
#include "networking/libp2p/gossipsub/time_cache.hpp"
#include "networking/libp2p/keys.hpp"
#include "networking/libp2p/peer_id.hpp"
#include "networking/libp2p/proto/gossipsub.pb.h"

namespace networking::libp2p::gossipsub {

// Topics are their own hash (identity hashing): the text is what goes on the wire.
inline constexpr std::size_t kMaxTopicBytes = 1024;
// Subscriptions kept per peer; further ones are ignored.
inline constexpr std::size_t kMaxTopicsPerPeer = 1024;
// Authors whose verifying keys are kept ready; the cache starts over when it is full.
inline constexpr std::size_t kMaxCachedAuthorKeys = 4096;
// The longest backoff a PRUNE may ask of us.
inline constexpr std::chrono::seconds kMaxPruneBackoff = std::chrono::hours(24);

// A received message, delivered once.
struct MessageEvent {
  PeerId author;     // `from`, whose signature it carries
  PeerId forwarder;  // the peer we had it from
  MessageId id;
  std::string topic;
  std::vector<std::uint8_t> data;
};
struct SubscribedEvent {
  PeerId peer;
  std::string topic;
};
struct UnsubscribedEvent {
  PeerId peer;
  std::string topic;
};
using Event = std::variant<MessageEvent, SubscribedEvent, UnsubscribedEvent>;

std::string debug_string(const Event& event);

// One RPC for one peer.
struct Transmit {
  PeerId peer;
  Frame frame;
};

// What a call asks of its caller, appended in order.
struct Output {
  std::vector<Transmit> transmits;
  std::vector<PeerId> dials;  // explicit peers without a connection
  std::vector<Event> events;
  std::vector<std::pair<PeerId, Refusal>> refused;  // messages dropped, with the peer they came from

  void clear() {
    transmits.clear();
    dials.clear();
    events.clear();
    refused.clear();
  }
};

struct PublishError {
  enum class Kind : std::uint8_t {
    duplicate,           // a message with this id went out already
    insufficient_peers,  // no peer to send it to
    too_large,           // its RPC would exceed max_transmit_size
  };
  Kind kind;
  std::size_t size = 0;  // the RPC's size, for too_large

  std::string text(std::size_t max_transmit_size) const;
};

struct RouterOptions {
  std::uint64_t seed;         // peer selection
  std::uint64_t first_seqno;  // of our first message
  // Both from the operating system's random source: a restarted node must not reuse the ids
  // its peers still remember.
  static RouterOptions random();
};

class Router {
 public:
  // `config` must have passed validate().
  Router(Config config, Keypair identity, RouterOptions options = RouterOptions::random());

  const Config& config() const noexcept { return config_; }
  const PeerId& local_peer_id() const noexcept { return identity_.peer_id(); }

  // A peer that speaks gossipsub; `outbound` when we dialed its first connection. It gets our
  // subscriptions at once.
  void add_peer(const PeerId& peer, bool outbound, Output& out);
  void remove_peer(const PeerId& peer);
  bool has_peer(const PeerId& peer) const { return peers_.contains(peer); }

  // An RPC from a known peer: subscriptions, then messages, then control.
  void handle_rpc(const PeerId& peer, const proto::gossipsub::RPC& rpc, TimePoint now, Output& out);

  // True when newly subscribed, false when subscribed already; an error for a topic that cannot
  // be one.
  boost::system::result<bool, std::string> subscribe(std::string_view topic, TimePoint now, Output& out);
  // False when we were not subscribed.
  bool unsubscribe(std::string_view topic, TimePoint now, Output& out);
  boost::system::result<MessageId, PublishError> publish(std::string_view topic, platform::ByteView data,
                                                          TimePoint now, Output& out);
  // A peer we forward every message to, outside the mesh; idempotent. It leaves our meshes
  // (without a PRUNE) and is dialed when not connected.
  void add_explicit_peer(const PeerId& peer, Output& out);

  void heartbeat(TimePoint now, Output& out);

  bool is_subscribed(std::string_view topic) const;
  std::vector<std::string> topics() const;
  std::vector<PeerId> mesh_peers(std::string_view topic) const;
  std::vector<PeerId> fanout_peers(std::string_view topic) const;
  // Connected peers subscribed to `topic`.
  std::vector<PeerId> subscribed_peers(std::string_view topic) const;
  std::vector<PeerId> explicit_peers() const;
  bool in_backoff(std::string_view topic, const PeerId& peer, TimePoint now) const;

  std::size_t seen_size() const noexcept { return seen_.size(); }
  std::size_t cached_messages() const noexcept { return mcache_.size(); }

 private:
  struct PeerState {
    bool outbound = false;
    std::unordered_set<std::string> topics;
    // This heartbeat: IHAVE messages taken and ids asked for in return.
    std::size_t ihaves = 0;
    std::size_t asked = 0;
  };
  struct Fanout {
    std::unordered_set<PeerId> peers;
    TimePoint last_published;
  };
  using PeerSet = std::unordered_set<PeerId>;

  void handle_subscription(const PeerId& peer, PeerState& state, const proto::gossipsub::RPC::SubOpts& sub,
                           TimePoint now, RpcWriter& reply, Output& out);
  void handle_message(const PeerId& source, const proto::gossipsub::Message& message, TimePoint now,
                      Output& out);
  void handle_graft(const PeerId& peer, const PeerState& state, const proto::gossipsub::ControlGraft& graft,
                    TimePoint now, RpcWriter& reply);
  void handle_prune(const PeerId& peer, const proto::gossipsub::ControlPrune& prune, TimePoint now);
  void handle_ihave(const PeerId& peer, PeerState& state, const proto::gossipsub::ControlIHave& ihave,
                    TimePoint now, std::vector<MessageId>& wanted);
  void handle_iwant(const PeerId& peer, const proto::gossipsub::ControlIWant& iwant, Output& out);

  // Peers of `topic` passing `keep`, at most `count` of them, chosen at random.
  template <class Keep>
  std::vector<PeerId> pick(std::string_view topic, std::size_t count, Keep keep);
  void prune_to(const PeerId& peer, std::string_view topic, std::chrono::milliseconds backoff,
                TimePoint now, RpcWriter& writer);
  void set_backoff(std::string_view topic, const PeerId& peer, TimePoint until);
  bool in_backoff_with_slack(std::string_view topic, const PeerId& peer, TimePoint now) const;
  void send_all(const std::vector<Frame>& frames, const PeerId& peer, Output& out) const;
  void flush(const PeerId& peer, RpcWriter& writer, Output& out) const;
  std::vector<PeerId> recipients(std::string_view topic, TimePoint now);
  const PublicKey* cached_author_key(const PeerId& author, Refusal& refusal);

  Config config_;
  Keypair identity_;
  std::mt19937_64 rng_;
  std::uint64_t next_seqno_;
  std::uint64_t ticks_ = 0;

  std::unordered_map<PeerId, PeerState> peers_;
  std::unordered_map<std::string, PeerSet> topic_peers_;
  std::unordered_map<std::string, PeerSet> mesh_;  // our topics
  std::unordered_map<std::string, Fanout> fanout_;
  PeerSet explicit_;
  std::unordered_map<std::string, std::unordered_map<PeerId, TimePoint>> backoffs_;

  TimeCache<MessageId> seen_;
  TimeCache<MessageId> published_;
  MessageCache mcache_;
  // Ids asked for through IWANT this heartbeat: one peer is asked once.
  std::unordered_set<MessageId> asked_;
  std::unordered_map<PeerId, PublicKey> author_keys_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace networking::libp2p::gossipsub
