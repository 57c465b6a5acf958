/*
 * Checks the certificate that make_self_signed_certificate builds for a list of names. The DER is
 * parsed with GnuTLS, and its subject alternative names, validity window, signature algorithm and
 * curve are compared with fixed values. The test then verifies the certificate against itself and
 * imports the PKCS#8 private key to confirm that both give the same key ID.
 */
#include "synchronizer_node/transport_server/quic_certificate.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <array>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

namespace synchronizer_node::transport_server {
namespace {

// Owns one parsed certificate for the length of a test; import failures are recorded with EXPECT,
// not ASSERT, so they do not stop the test.
struct ParsedCertificate {
  gnutls_x509_crt_t crt = nullptr;
  explicit ParsedCertificate(const std::string& der) {
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                         static_cast<unsigned>(der.size())};
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    EXPECT_EQ(gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER), 0);
  }
  ~ParsedCertificate() { gnutls_x509_crt_deinit(crt); }
};

// One subject alternative name as (type, bytes).
std::pair<int, std::string> san(gnutls_x509_crt_t crt, unsigned index) {
  // The size goes in as the buffer's capacity and comes back as the name's length; a negative type
  // is a GnuTLS error, such as no name at that index, and then the bytes are empty.
  std::array<char, 256> buffer{};
  std::size_t size = buffer.size();
  int type = gnutls_x509_crt_get_subject_alt_name(crt, index, buffer.data(), &size, nullptr);
  return {type, type < 0 ? std::string() : std::string(buffer.data(), size)};
}

// Seconds since the epoch at midnight UTC of a calendar day, to compare with the time_t that
// GnuTLS reports.
std::time_t utc(std::chrono::year_month_day day) {
  return std::chrono::sys_seconds(std::chrono::sys_days(day)).time_since_epoch().count();
}

TEST(QuicCertificate, CarriesTheNamesValidityAndAlgorithmsOfTheEndpoint) {
  using namespace std::chrono;
  // IP literals must become IP address entries of raw bytes (4 for IPv4, 16 for IPv6) and the
  // other names DNS entries, in the order given.
  auto made = make_self_signed_certificate({"localhost", "127.0.0.1", "::1", "node.example"});
  ParsedCertificate cert(made.certificate_der);

  EXPECT_EQ(san(cert.crt, 0), (std::pair<int, std::string>{GNUTLS_SAN_DNSNAME, "localhost"}));
  EXPECT_EQ(san(cert.crt, 1),
            (std::pair<int, std::string>{GNUTLS_SAN_IPADDRESS, std::string("\x7f\0\0\1", 4)}));
  std::string loopback6(16, '\0');
  loopback6[15] = 1;
  EXPECT_EQ(san(cert.crt, 2), (std::pair<int, std::string>{GNUTLS_SAN_IPADDRESS, loopback6}));
  EXPECT_EQ(san(cert.crt, 3), (std::pair<int, std::string>{GNUTLS_SAN_DNSNAME, "node.example"}));
  // Exactly four names were given, so index 4 has none.
  EXPECT_EQ(san(cert.crt, 4).first, GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  EXPECT_EQ(gnutls_x509_crt_get_activation_time(cert.crt), utc(year{1975} / 1 / 1));
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(cert.crt), utc(year{4096} / 1 / 1));
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(cert.crt), GNUTLS_SIGN_ECDSA_SHA256);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(cert.crt, &curve, &x, &y), 0);
  // GnuTLS allocates the raw coordinates, and only the curve is checked, so the coordinates are
  // freed at once.
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);

  // Self-signed: the certificate verifies against itself, and the key is the certified one.
  unsigned status = 1;
  // The certificate is its own single trust anchor; status starts at 1, so only a completed check
  // can leave it at 0, meaning no problem was found.
  ASSERT_EQ(gnutls_x509_crt_verify(cert.crt, &cert.crt, 1, GNUTLS_VERIFY_DISABLE_CA_SIGN, &status), 0);
  EXPECT_EQ(status, 0u);
  gnutls_x509_privkey_t key = nullptr;
  gnutls_datum_t key_der{reinterpret_cast<unsigned char*>(made.private_key_der.data()),
                         static_cast<unsigned>(made.private_key_der.size())};
  ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
  // The key is unencrypted PKCS#8 DER, hence no password and GNUTLS_PKCS_PLAIN.
  ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key, &key_der, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN),
            0);
  std::array<unsigned char, 64> cert_id{}, key_id{};
  std::size_t cert_id_size = cert_id.size(), key_id_size = key_id.size();
  // Equal key IDs from the certificate and the private key show that the key pairs with the
  // certified public key.
  ASSERT_EQ(gnutls_x509_crt_get_key_id(cert.crt, 0, cert_id.data(), &cert_id_size), 0);
  ASSERT_EQ(gnutls_x509_privkey_get_key_id(key, 0, key_id.data(), &key_id_size), 0);
  gnutls_x509_privkey_deinit(key);
  EXPECT_EQ(std::string(cert_id.begin(), cert_id.begin() + cert_id_size),
            std::string(key_id.begin(), key_id.begin() + key_id_size));
}

}  // namespace
}  // namespace synchronizer_node::transport_server
