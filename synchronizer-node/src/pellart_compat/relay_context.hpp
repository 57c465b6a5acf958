// What the Pellart layer is handed with every message of a connection: the node's part, the
// same for every connection of one WebSocket server, and the connection's own.
#pragma once

#include <memory>
#include <string>

#include "synchronizer_node/pellart_compat/island.hpp"

namespace synchronizer_node::pellart_compat {

// The node's part. Made once by the WebSocket server and never changed, so connections on any
// thread read it without a lock.
struct RelayContext {
  std::shared_ptr<PellartIslandRegistry> islands;
  // The first validator: snapshot records go there and new islands are seeded from it. Empty
  // when no validator is configured.
  std::string validator_url;
  // Named in every SYNC.
  std::string synchronizer_id;
};

// One Pellart connection as the Pellart layer sees it. Owned by the connection's session.
struct PellartConnection {
  Endpoint addr;
  // Fixed by the connection's first Pellart message.
  std::string island_key;
  // The sending half of the connection's queue. Also what tells this connection's client
  // record from one that a later connection from the same address made.
  OutgoingTx outgoing_tx;
};

}  // namespace synchronizer_node::pellart_compat
