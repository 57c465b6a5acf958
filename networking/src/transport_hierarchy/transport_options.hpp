// What the connect operations of the transport record are given besides the endpoint URLs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "networking/transport/secure_frames.hpp"
#include "networking/transport_hierarchy/ice_server.hpp"

namespace networking {

struct TransportOptions {
  // PEM files of the certificate authorities that wss:// and QUIC servers must chain to; when
  // empty, the system's trust store.
  std::vector<std::string> trust_anchor_files;
  // The key shared with tcp:// peers; without one a tcp:// endpoint cannot be dialled.
  std::shared_ptr<const SecureKey> tcp_key;
  // How long one attempt (resolving, connecting, every handshake) may take.
  std::chrono::milliseconds attempt_limit = std::chrono::seconds(10);
  // How long a WebSocket closing handshake may take; close() itself waits only for our Close
  // frame to be written.
  std::chrono::milliseconds close_limit = std::chrono::seconds(5);
  // The ICE servers of a WebRTC peer connection; none by default (host candidates only).
  std::vector<IceServer> ice_servers;
};

}  // namespace networking
