// identify (/ipfs/id/1.0.0) and identify push (/ipfs/id/push/1.0.0): peers tell each other who
// they are, where they listen, how they see each other and which protocols they answer.
//
// On every new connection, and again every `interval`, we ask the peer; we answer its asks;
// when one of our listen or external addresses appears or goes we push our information to
// every connected peer that takes pushes. What a peer tells lands in the swarm's peer store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "networking/libp2p/behaviour.hpp"
#include "networking/libp2p/keys.hpp"
#include "networking/libp2p/multiaddr.hpp"
#include "networking/libp2p/peer_id.hpp"
#include "platform/bytes.hpp"

namespace networking::libp2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
// One identify message, either way; a longer one fails its stream.
inline constexpr std::size_t kMaxIdentifyMessageBytes = 8 * 1024;

// "brenvoskel-p2p/" and the project's version.
std::string default_agent_version();

// What a peer tells about itself. Strings a message leaves out are empty; so are the lists.
struct IdentifyInfo {
  std::optional<PublicKey> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addresses;
  std::optional<Multiaddr> observed_address;
  std::vector<std::string> protocols;
};

// Our Identify message; no signed peer record.
std::vector<std::uint8_t> encode_identify(const IdentifyInfo& info);

// Reads an Identify message. Addresses that are not multiaddresses we read are skipped one by
// one (`skipped` counts them); a signed peer record is ignored. Fails (nothing, with `error`)
// on bytes that are no Identify message and on a public key we cannot read.
std::optional<IdentifyInfo> decode_identify(platform::ByteView bytes, std::size_t& skipped,
                                            std::string& error);

struct IdentifyConfig {
  // Sent as protocolVersion; the overlay gives its own.
  std::string protocol_version;
  std::string agent_version = default_agent_version();
  // Between two asks on one connection; the first comes when the connection is established.
  std::chrono::milliseconds interval = std::chrono::seconds(60);
  // Push our information when our addresses change.
  bool push_listen_addr_updates = true;
  // An answer or a push must be complete within this, or its stream is reset.
  std::chrono::milliseconds stream_timeout = std::chrono::seconds(60);
};

// The peer told us about itself, answering our ask or pushing.
struct IdentifyReceived {
  PeerId peer;
  ConnectionId connection;
  IdentifyInfo info;
};
// We answered the peer's ask.
struct IdentifySent {
  PeerId peer;
  ConnectionId connection;
};
// We pushed our information to the peer.
struct IdentifyPushed {
  PeerId peer;
  ConnectionId connection;
};
// An ask, an answer or a push failed, or what the peer told was ignored.
struct IdentifyError {
  PeerId peer;
  ConnectionId connection;
  std::string error;
};
using IdentifyEvent = std::variant<IdentifyReceived, IdentifySent, IdentifyPushed, IdentifyError>;

std::string debug_string(const IdentifyEvent& event);

// A member of one swarm; its calls and its event handler run on the swarm strand.
class Identify final : public Behaviour {
 public:
  using EventHandler = std::function<void(const IdentifyEvent&)>;

  Identify(IdentifyConfig config, EventHandler on_event = {});
  ~Identify() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_start(Swarm& swarm) override;
  void on_swarm_event(const SwarmEvent& event) override;
  void on_inbound_stream(Stream stream) override;
  void on_stop() override;

  // The state the tasks share; it outlives the member until the last task ends.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace networking::libp2p
