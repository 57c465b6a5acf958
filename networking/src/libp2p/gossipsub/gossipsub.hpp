// The gossipsub member of a swarm: the router (router.hpp) carried over streams.
//
// Each peer gets one long-lived outbound stream (/meshsub/1.1.0, or /meshsub/1.0.0 for older
// peers), on which its RPCs go as varint-prefixed frames, the frames queued for it written in
// batches; the peer's own stream to us is read frame by frame into a protobuf arena and handed
// to the router. An RPC larger than max_transmit_size resets the stream it came on.
//
// Everything, the API below included, runs on the swarm strand; events go to the handler
// given at construction, on that strand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "networking/libp2p/behaviour.hpp"
#include "networking/libp2p/gossipsub/config.hpp"
#include "networking/libp2p/gossipsub/router.hpp"
#include "networking/libp2p/keys.hpp"

namespace networking::libp2p::gossipsub {

inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";
// Frames queued for one peer beyond which further ones are dropped: a peer that reads too
// slowly loses messages (IHAVE tells it of them) rather than growing our memory.
inline constexpr std::size_t kMaxQueuedBytesPerPeer = 8 * 1024 * 1024;
// Frames written to a stream in one write at most.
inline constexpr std::size_t kMaxWriteBatchBytes = 256 * 1024;

class Gossipsub final : public libp2p::Behaviour {
 public:
  using EventHandler = std::function<void(const Event&)>;

  // `config` must have passed validate(); `identity` is the swarm's, under which our messages
  // are signed.
  Gossipsub(Config config, Keypair identity, EventHandler on_event = {},
            RouterOptions options = RouterOptions::random());
  ~Gossipsub() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_start(Swarm& swarm) override;
  void on_swarm_event(const SwarmEvent& event) override;
  void on_inbound_stream(Stream stream) override;
  void on_stop() override;

  // Joins `topic`: true when newly subscribed, false when subscribed already; an error text
  // for a topic that cannot be one.
  boost::system::result<bool, std::string> subscribe(std::string_view topic);
  // Leaves `topic`; false when not subscribed.
  bool unsubscribe(std::string_view topic);
  // Signs and sends `data` on `topic`; the message's id, or why it was not sent
  // (PublishError::text gives the text).
  boost::system::result<MessageId, PublishError> publish(std::string_view topic, platform::ByteView data);
  // Forwards every message to `peer`, outside the mesh, and keeps it connected; idempotent.
  void add_explicit_peer(const PeerId& peer);

  std::vector<PeerId> mesh_peers(std::string_view topic) const;
  // Connected peers subscribed to `topic`.
  std::vector<PeerId> subscribed_peers(std::string_view topic) const;
  std::vector<PeerId> explicit_peers() const;
  const Router& router() const;
  // RPCs dropped because a peer's queue was full, since the start.
  std::uint64_t dropped_frames() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace networking::libp2p::gossipsub
