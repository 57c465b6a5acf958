// One ICE server of a WebRTC peer connection, as a WebRTC client is given it.
#pragma once

#include <string>
#include <vector>

namespace networking {

// STUN or TURN URLs ("stun:host:port", "turn:host:port?transport=udp", "turns:host:port")
// and, for TURN, the credential.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

}  // namespace networking
