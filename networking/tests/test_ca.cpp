#include "test_ca.hpp"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <stdlib.h>

#include <array>
#include <fstream>
#include <stdexcept>

namespace networking::test_support {

namespace {

void check(int rv, const char* step) {
  if (rv < 0) throw std::runtime_error(std::string("test CA: ") + step + ": " + gnutls_strerror(rv));
}

std::string take(gnutls_datum_t& datum) {
  std::string bytes(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  datum.data = nullptr;
  return bytes;
}

gnutls_x509_privkey_t new_key() {
  gnutls_x509_privkey_t key = nullptr;
  check(gnutls_x509_privkey_init(&key), "key");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generation");
  return key;
}

// A certificate for `key`, issued by `issuer` (itself when null), valid for a day from an hour
// ago, for `names`; a CA certificate when `ca`.
gnutls_x509_crt_t new_certificate(gnutls_x509_privkey_t key, const std::string& common_name,
                                  const std::vector<std::string>& names, bool ca,
                                  gnutls_x509_crt_t issuer, gnutls_x509_privkey_t issuer_key) {
  gnutls_x509_crt_t crt = nullptr;
  check(gnutls_x509_crt_init(&crt), "certificate");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  std::array<unsigned char, 12> serial{};
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial");
  serial[0] &= 0x7f;
  check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "validity");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "validity");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      static_cast<unsigned>(common_name.size())),
        "subject");
  check(gnutls_x509_crt_set_basic_constraints(crt, ca ? 1 : 0, -1), "basic constraints");
  check(gnutls_x509_crt_set_key_usage(
            crt, ca ? GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN : GNUTLS_KEY_DIGITAL_SIGNATURE),
        "key usage");
  for (const auto& name : names) {
    std::array<unsigned char, 16> ip{};
    if (inet_pton(AF_INET, name.c_str(), ip.data()) == 1) {
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(), 4,
                                                 GNUTLS_FSAN_APPEND),
            "address");
    } else if (inet_pton(AF_INET6, name.c_str(), ip.data()) == 1) {
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(), 16,
                                                 GNUTLS_FSAN_APPEND),
            "address");
    } else {
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()),
                                                 GNUTLS_FSAN_APPEND),
            "name");
    }
  }
  check(gnutls_x509_crt_set_key(crt, key), "public key");
  check(gnutls_x509_crt_sign2(crt, issuer ? issuer : crt, issuer_key ? issuer_key : key,
                              GNUTLS_DIG_SHA256, 0),
        "signature");
  return crt;
}

}  // namespace

struct TestCa::State {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t certificate = nullptr;
  ~State() {
    gnutls_x509_crt_deinit(certificate);
    gnutls_x509_privkey_deinit(key);
  }
};

TestCa::TestCa(std::string name) : state_(std::make_unique<State>()), name_(std::move(name)) {
  state_->key = new_key();
  state_->certificate = new_certificate(state_->key, name_, {}, true, nullptr, nullptr);
}

TestCa::~TestCa() = default;

IssuedCertificate TestCa::issue(const std::vector<std::string>& names) const {
  State leaf;
  leaf.key = new_key();
  leaf.certificate = new_certificate(leaf.key, names.empty() ? "leaf" : names.front(), names,
                                     false, state_->certificate, state_->key);
  IssuedCertificate issued;
  gnutls_datum_t der{};
  check(gnutls_x509_crt_export2(leaf.certificate, GNUTLS_X509_FMT_DER, &der), "export");
  issued.certificate_der = take(der);
  check(gnutls_x509_privkey_export2_pkcs8(leaf.key, GNUTLS_X509_FMT_DER, nullptr,
                                          GNUTLS_PKCS_PLAIN, &der),
        "key export");
  issued.private_key_der = take(der);
  return issued;
}

std::string TestCa::write_pem(const std::filesystem::path& directory) const {
  gnutls_datum_t pem{};
  check(gnutls_x509_crt_export2(state_->certificate, GNUTLS_X509_FMT_PEM, &pem), "export");
  const auto path = directory / (name_ + ".pem");
  std::ofstream(path) << take(pem);
  return path.string();
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "transport-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace networking::test_support
