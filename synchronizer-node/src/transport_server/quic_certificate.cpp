#include "synchronizer_node/transport_server/quic_certificate.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace synchronizer_node::transport_server {
namespace {

constexpr const char* kCommonName = "synchronizer-node self-signed";

std::time_t utc_midnight(std::chrono::year_month_day day) {
  return static_cast<std::time_t>(
      std::chrono::sys_seconds(std::chrono::sys_days(day)).time_since_epoch().count());
}

void check(int rv, const char* step) {
  if (rv < 0) throw platform::Error(fmt::format("{}: {}", step, gnutls_strerror(rv)));
}

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;

// Takes the bytes out of a datum that GnuTLS allocated.
std::string take(gnutls_datum_t& datum) {
  std::string bytes(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  datum.data = nullptr;
  return bytes;
}

void add_subject_alt_name(gnutls_x509_crt_t crt, const std::string& name) {
  std::array<unsigned char, 16> ip{};
  int rv;
  if (inet_pton(AF_INET, name.c_str(), ip.data()) == 1) {
    rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(), 4,
                                              GNUTLS_FSAN_APPEND);
  } else if (inet_pton(AF_INET6, name.c_str(), ip.data()) == 1) {
    rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(), 16,
                                              GNUTLS_FSAN_APPEND);
  } else {
    rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_APPEND);
  }
  check(rv, "Failed to set a certificate subject alternative name");
}

}  // namespace

SelfSignedCertificate make_self_signed_certificate(const std::vector<std::string>& names) {
  using namespace std::chrono;

  gnutls_x509_privkey_t raw_key = nullptr;
  check(gnutls_x509_privkey_init(&raw_key), "Failed to create the certificate key");
  Key key(raw_key);
  check(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "Failed to generate the certificate key");

  gnutls_x509_crt_t raw_crt = nullptr;
  check(gnutls_x509_crt_init(&raw_crt), "Failed to create the certificate");
  Crt crt(raw_crt);
  check(gnutls_x509_crt_set_version(crt.get(), 3), "Failed to set the certificate version");

  // A positive 16-byte serial: the top bit is cleared so the DER integer has no sign byte.
  std::array<unsigned char, 16> serial{};
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()),
        "Failed to draw the certificate serial number");
  serial[0] &= 0x7f;
  check(gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()),
        "Failed to set the certificate serial number");

  check(gnutls_x509_crt_set_activation_time(crt.get(), utc_midnight(year{1975} / 1 / 1)),
        "Failed to set the certificate validity");
  check(gnutls_x509_crt_set_expiration_time(crt.get(), utc_midnight(year{4096} / 1 / 1)),
        "Failed to set the certificate validity");
  check(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName,
                                      std::char_traits<char>::length(kCommonName)),
        "Failed to set the certificate subject");
  for (const auto& name : names) add_subject_alt_name(crt.get(), name);
  check(gnutls_x509_crt_set_key(crt.get(), key.get()), "Failed to set the certificate key");
  check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0),
        "Failed to sign the certificate");

  SelfSignedCertificate result;
  gnutls_datum_t der{};
  check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der),
        "Failed to encode the certificate");
  result.certificate_der = take(der);
  check(gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                          GNUTLS_PKCS_PLAIN, &der),
        "Failed to encode the private key");
  result.private_key_der = take(der);
  return result;
}

}  // namespace synchronizer_node::transport_server
