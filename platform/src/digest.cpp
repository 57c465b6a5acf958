#include "platform/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <utility>

#include "platform/error.hpp"

namespace platform {

namespace {

// OpenSSL 3 looks an algorithm up by name on every implicit use; each one is fetched once for
// the life of the process instead (the objects are thread-safe and never freed).
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fatal("SHA-256 is not available from OpenSSL");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal("HMAC is not available from OpenSSL");
  return mac;
}

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) fatal("HKDF is not available from OpenSSL");
  return kdf;
}

char kSha256Name[] = "SHA256";

// OpenSSL takes a non-null pointer even for zero bytes.
void* param_bytes(ByteView bytes) {
  static unsigned char empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest digest;
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, sha256_md(), nullptr) != 1 ||
      length != digest.size()) {
    fatal("SHA-256 operation failed");
  }
  return digest;
}

void Sha256::FreeContext::operator()(EVP_MD_CTX* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), sha256_md(), nullptr) != 1) {
    fatal("SHA-256 operation failed");
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Sha256& Sha256::update(ByteView data) {
  if (EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1) {
    fatal("SHA-256 operation failed");
  }
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
      length != digest.size() || EVP_DigestInit_ex(context_.get(), sha256_md(), nullptr) != 1) {
    fatal("SHA-256 operation failed");
  }
  return digest;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(hmac_mac());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, kSha256Name, 0),
      OSSL_PARAM_construct_end(),
  };
  Sha256Digest digest;
  std::size_t length = 0;
  const bool done = context != nullptr &&
                    EVP_MAC_init(context, static_cast<const unsigned char*>(param_bytes(key)),
                                 key.size(), params) == 1 &&
                    EVP_MAC_update(context, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(context, digest.data(), &length, digest.size()) == 1 &&
                    length == digest.size();
  EVP_MAC_CTX_free(context);
  if (!done) fatal("HMAC-SHA256 operation failed");
  return digest;
}

void hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfSha256MaxOutput) fatal("HKDF-SHA256 output longer than 8160 bytes");
  if (out.empty()) return;
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(hkdf_kdf());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kSha256Name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(input_key),
                                        input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool done =
      context != nullptr && EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(context);
  if (!done) fatal("HKDF-SHA256 operation failed");
}

}  // namespace platform
