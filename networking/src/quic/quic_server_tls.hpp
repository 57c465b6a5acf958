// TLS 1.3 of a QUIC server: the credentials of one certificate and its key, built once, and a
// GnuTLS session per connection with ALPN "h3" required.
#pragma once

#include <gnutls/gnutls.h>

#include <string_view>

#include "networking/quic/quic_common.hpp"

namespace networking::quic {

// The application protocol of our QUIC servers; a client that does not offer it is refused
// with the TLS alert no_application_protocol.
inline constexpr const char* kQuicAlpn = "h3";

// Immutable once built, so sessions may be made from any thread. Clients are never asked for
// a certificate.
class QuicServerTls {
 public:
  // `certificate_der` and `private_key_der` (PKCS #8). Throws platform::Error: "Failed to
  // create private key: ..." when the key does not load, or the TLS library's text when it
  // rejects the certificate or its settings.
  QuicServerTls(std::string_view certificate_der, std::string_view private_key_der);
  ~QuicServerTls();
  QuicServerTls(const QuicServerTls&) = delete;
  QuicServerTls& operator=(const QuicServerTls&) = delete;

  // A server session set up for QUIC; the caller still has to hand it its ngtcp2 connection
  // (gnutls_session_set_ptr). Returns nullptr when GnuTLS fails.
  TlsSession new_session() const;

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// The ClientHello hook of the sessions (GNUTLS_HOOK_POST): refuses a client whose hello did
// not select "h3". A session that installs a hook of its own calls this one after the hello.
int require_h3(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
               const gnutls_datum_t* message);

}  // namespace networking::quic
