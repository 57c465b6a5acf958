#include "networking/quic/quic_server_tls.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace networking::quic {
namespace {

// QUIC carries TLS 1.3 only; the cipher suites are the library's defaults for it.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

gnutls_datum_t datum_of(std::string_view bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
          static_cast<unsigned>(bytes.size())};
}

}  // namespace

// GnuTLS enforces a mandatory ALPN only when the client sends the extension at all; a
// ClientHello without it would complete the handshake. Checked here, after the hello has
// been read, so both cases fail alike with no_application_protocol.
int require_h3(gnutls_session_t session, unsigned, unsigned when, unsigned, const gnutls_datum_t*) {
  if (when != GNUTLS_HOOK_POST) return 0;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
      selected.size != std::strlen(kQuicAlpn) ||
      std::memcmp(selected.data, kQuicAlpn, selected.size) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

QuicServerTls::QuicServerTls(std::string_view certificate_der, std::string_view private_key_der) {
  gnutls_privkey_t key = nullptr;
  auto key_der = datum_of(private_key_der);
  int rv = gnutls_privkey_init(&key);
  if (rv == 0) rv = gnutls_privkey_import_x509_raw(key, &key_der, GNUTLS_X509_FMT_DER, nullptr, 0);
  if (rv < 0) {
    gnutls_privkey_deinit(key);
    throw platform::Error(fmt::format("Failed to create private key: {}", gnutls_strerror(rv)));
  }

  // The library sets itself up when it is loaded; this only holds a reference, and an
  // earlier initialisation stays as it is.
  (void)gnutls_global_init();

  gnutls_pcert_st pcert{};
  auto cert_der = datum_of(certificate_der);
  rv = gnutls_certificate_allocate_credentials(&credentials_);
  if (rv == 0) rv = gnutls_pcert_import_x509_raw(&pcert, &cert_der, GNUTLS_X509_FMT_DER, 0);
  if (rv == 0) {
    // On success the credentials own the certificate and the key.
    rv = gnutls_certificate_set_key(credentials_, nullptr, 0, &pcert, 1, key);
    if (rv < 0) gnutls_pcert_deinit(&pcert);
  }
  if (rv < 0) {
    gnutls_privkey_deinit(key);
    gnutls_certificate_free_credentials(credentials_);
    throw platform::Error(fmt::format("Failed to set up TLS: {}", gnutls_strerror(rv)));
  }

  rv = gnutls_priority_init2(&priority_, kPriority, nullptr, 0);
  if (rv < 0) {
    gnutls_certificate_free_credentials(credentials_);
    throw platform::Error(fmt::format("Failed to set up QUIC TLS: {}", gnutls_strerror(rv)));
  }
}

QuicServerTls::~QuicServerTls() {
  gnutls_priority_deinit(priority_);
  gnutls_certificate_free_credentials(credentials_);
}

TlsSession QuicServerTls::new_session() const {
  gnutls_session_t raw = nullptr;
  if (gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return nullptr;
  TlsSession session(raw);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn)),
                      static_cast<unsigned>(std::strlen(kQuicAlpn))};
  if (gnutls_priority_set(raw, priority_) != 0 ||
      gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(raw) != 0 ||
      gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    return nullptr;
  }
  gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     require_h3);
  return session;
}

}  // namespace networking::quic
