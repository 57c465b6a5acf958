// The self-signed certificate of the QUIC endpoint, made afresh at every start.
#pragma once

#include <string>
#include <vector>

namespace synchronizer_node::transport_server {

// A certificate and its private key, both DER. Held in memory only: never written to disk
// and never logged.
struct SelfSignedCertificate {
  std::string certificate_der;
  std::string private_key_der;  // PKCS #8, unencrypted
};

// Makes a certificate with a new ECDSA P-256 key, signed with ECDSA/SHA-256 by that key,
// valid from 1975-01-01 to 4096-01-01 UTC. Each name becomes a subject alternative name in
// the order given: an IP-address entry when it reads as an IPv4 or IPv6 address, a DNS-name
// entry otherwise. Throws platform::Error with the TLS library's text when a step fails.
SelfSignedCertificate make_self_signed_certificate(const std::vector<std::string>& names);

}  // namespace synchronizer_node::transport_server
