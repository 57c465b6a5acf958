#include "platform/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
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

namespace {

struct FreeMacContext {
  void operator()(EVP_MAC_CTX* context) const noexcept { EVP_MAC_CTX_free(context); }
};

// One HMAC-SHA256 context per thread, set up once: a fresh context (and OpenSSL's own HKDF)
// looks the digest up by name on every use, which costs more than hashing a few blocks. Each
// use keys it again.
EVP_MAC_CTX* hmac_context(ByteView key) {
  thread_local const std::unique_ptr<EVP_MAC_CTX, FreeMacContext> context = [] {
    std::unique_ptr<EVP_MAC_CTX, FreeMacContext> made(EVP_MAC_CTX_new(hmac_mac()));
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, kSha256Name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!made || EVP_MAC_CTX_set_params(made.get(), params) != 1) {
      fatal("HMAC-SHA256 operation failed");
    }
    return made;
  }();
  if (EVP_MAC_init(context.get(), static_cast<const unsigned char*>(param_bytes(key)), key.size(),
                   nullptr) != 1) {
    fatal("HMAC-SHA256 operation failed");
  }
  return context.get();
}

void mac_update(EVP_MAC_CTX* context, ByteView data) {
  if (!data.empty() && EVP_MAC_update(context, data.data(), data.size()) != 1) {
    fatal("HMAC-SHA256 operation failed");
  }
}

void mac_final(EVP_MAC_CTX* context, Sha256Digest& digest) {
  std::size_t length = 0;
  if (EVP_MAC_final(context, digest.data(), &length, digest.size()) != 1 ||
      length != digest.size()) {
    fatal("HMAC-SHA256 operation failed");
  }
}

}  // namespace

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  EVP_MAC_CTX* context = hmac_context(key);
  mac_update(context, data);
  Sha256Digest digest;
  mac_final(context, digest);
  return digest;
}

// RFC 5869: PRK = HMAC(salt, IKM); T(i) = HMAC(PRK, T(i-1) | info | i). An empty salt is the
// same HMAC key as 32 zero bytes.
void hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfSha256MaxOutput) fatal("HKDF-SHA256 output longer than 8160 bytes");
  if (out.empty()) return;
  Sha256Digest prk = hmac_sha256(salt, input_key);
  Sha256Digest block{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    EVP_MAC_CTX* context = hmac_context(prk);
    if (counter > 1) mac_update(context, block);
    mac_update(context, info);
    mac_update(context, ByteView(&counter, 1));
    mac_final(context, block);
    const std::size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(block.data(), block.size());
}

}  // namespace platform
