// TLS 1.3 of the QUIC endpoint: the server credentials built once, and one GnuTLS session
// per QUIC connection.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>

#include "synchronizer_node/transport_server/quic_certificate.hpp"

namespace synchronizer_node::transport_server {

// The application protocol of the endpoint; a client that does not offer it is refused
// with the TLS alert no_application_protocol.
inline constexpr const char* kQuicAlpn = "h3";

struct TlsSessionDeleter {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, TlsSessionDeleter>;

// Immutable once built, so sessions may be made from any thread. Clients are never asked
// for a certificate.
class QuicTlsContext {
 public:
  // Throws platform::Error: "Failed to create private key: ..." when the key does not
  // load, or the TLS library's text when it rejects the certificate or its settings.
  explicit QuicTlsContext(const SelfSignedCertificate& certificate);
  ~QuicTlsContext();
  QuicTlsContext(const QuicTlsContext&) = delete;
  QuicTlsContext& operator=(const QuicTlsContext&) = delete;

  // A server session set up for QUIC with ALPN "h3" required; the caller still has to hand
  // it its ngtcp2 connection (gnutls_session_set_ptr). Returns nullptr when GnuTLS fails.
  TlsSession new_session() const;

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

}  // namespace synchronizer_node::transport_server
