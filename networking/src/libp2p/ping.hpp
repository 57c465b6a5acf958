// ping (/ipfs/ping/1.0.0): every `interval` we send 32 random bytes to each connected peer and
// time their echo. One outbound stream per peer, kept between pings; at most two inbound ones
// per peer are echoed. A failed ping is reported and the connection stays.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "networking/libp2p/behaviour.hpp"

namespace networking::libp2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingPayloadBytes = 32;
// A further inbound ping stream of the same peer is reset.
inline constexpr std::size_t kMaxInboundPingStreams = 2;

struct PingConfig {
  // From the end of one ping to the start of the next; the first goes out on connection.
  std::chrono::milliseconds interval = std::chrono::seconds(15);
  // The echo must be back within this.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

struct PingEvent {
  PeerId peer;
  ConnectionId connection;
  std::chrono::nanoseconds rtt{0};  // when the ping succeeded
  std::string failure;              // why it failed; empty on success
  // The peer does not answer ping at all; it is not pinged again on this connection.
  bool unsupported = false;

  bool ok() const noexcept { return failure.empty(); }
};

std::string debug_string(const PingEvent& event);

// A member of one swarm; its calls and its event handler run on the swarm strand.
class Ping final : public Behaviour {
 public:
  using EventHandler = std::function<void(const PingEvent&)>;

  explicit Ping(PingConfig config = {}, EventHandler on_event = {});
  ~Ping() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_start(Swarm& swarm) override;
  void on_swarm_event(const SwarmEvent& event) override;
  void on_inbound_stream(Stream stream) override;
  void on_stop() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace networking::libp2p
