/*
 * Checks a gossipsub Config before the router uses it and returns the first rule broken as text,
 * or nothing when every check passes. It checks, in order, the chain of mesh degrees D_out ≤ D_lo
 * ≤ D ≤ D_hi, then lower bounds on durations, counts and sizes, and finally refuses the three
 * switches this router keeps fixed.
 */
#include "networking/libp2p/gossipsub/config.hpp"

#include <fmt/format.h>

namespace networking::libp2p::gossipsub {

namespace {
// Room for one RPC with a control message and a topic; below it nothing could be sent.
constexpr std::size_t kMinTransmitSize = 1024;
}  // namespace

std::optional<std::string> validate(const Config& c) {
  if (c.mesh_outbound_min > c.mesh_n_low) {
    return fmt::format("mesh_outbound_min (D_out {}) is above mesh_n_low (D_lo {})",
                       c.mesh_outbound_min, c.mesh_n_low);
  }
  if (c.mesh_n_low > c.mesh_n) {
    return fmt::format("mesh_n_low (D_lo {}) is above mesh_n (D {})", c.mesh_n_low, c.mesh_n);
  }
  if (c.mesh_n > c.mesh_n_high) {
    return fmt::format("mesh_n (D {}) is above mesh_n_high (D_hi {})", c.mesh_n, c.mesh_n_high);
  }
  // This keeps outbound peers to at most half the mesh. With D 6, D_out 3 passes but D_out 4 is
  // refused.
  if (2 * c.mesh_outbound_min > c.mesh_n) {
    return fmt::format("twice mesh_outbound_min (D_out {}) is above mesh_n (D {})",
                       c.mesh_outbound_min, c.mesh_n);
  }
  if (c.retain_scores > c.mesh_n) {
    return fmt::format("retain_scores (D_score {}) is above mesh_n (D {})", c.retain_scores, c.mesh_n);
  }
  // Written as a negated range so that NaN, for which every comparison is false, is also refused.
  if (!(c.gossip_factor >= 0.0 && c.gossip_factor <= 1.0)) {
    return fmt::format("gossip_factor {} is not between 0 and 1", c.gossip_factor);
  }
  // A zero interval is refused, but a zero initial delay is allowed.
  if (c.heartbeat_interval.count() <= 0) return std::string("heartbeat_interval must be positive");
  if (c.heartbeat_initial_delay.count() < 0) return std::string("heartbeat_initial_delay is negative");
  if (c.fanout_ttl.count() <= 0) return std::string("fanout_ttl must be positive");
  if (c.history_length == 0) return std::string("history_length must be at least 1");
  // With the defaults of 5 and 3 this passes. A history_gossip of 6 would announce heartbeats no
  // longer cached.
  if (c.history_gossip > c.history_length) {
    return fmt::format("history_gossip {} is above history_length {}", c.history_gossip, c.history_length);
  }
  if (c.duplicate_cache_time.count() <= 0) return std::string("duplicate_cache_time must be positive");
  if (c.published_message_ids_cache_time.count() <= 0) {
    return std::string("published_message_ids_cache_time must be positive");
  }
  if (c.max_transmit_size < kMinTransmitSize) {
    return fmt::format("max_transmit_size {} is below {} bytes", c.max_transmit_size, kMinTransmitSize);
  }
  if (c.check_explicit_peers_ticks == 0) return std::string("check_explicit_peers_ticks must be at least 1");
  // A zero prune backoff is allowed, while unsubscribe_backoff must be positive.
  if (c.prune_backoff.count() < 0) return std::string("prune_backoff is negative");
  if (c.unsubscribe_backoff.count() <= 0) return std::string("unsubscribe_backoff must be positive");
  if (c.max_ihave_length == 0) return std::string("max_ihave_length must be at least 1");
  // Each of these switches must keep its default of false, or the config is refused.
  if (c.peer_exchange) return std::string("peer exchange is not supported");
  if (c.validate_messages) return std::string("waiting for an application verdict is not supported");
  if (c.allow_self_origin) return std::string("taking back our own messages is not supported");
  return std::nullopt;
}

}  // namespace networking::libp2p::gossipsub
