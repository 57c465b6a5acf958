#include "platform/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "platform/uuid.hpp"

namespace platform {

namespace {

[[noreturn]] void throw_openssl(const char* step) {
  char detail[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, detail, sizeof detail);
  }
  ERR_clear_error();
  throw std::runtime_error(std::string(step) + ": " + detail);
}

}  // namespace

void Ed25519SigningKey::FreeKey::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

Ed25519SigningKey Ed25519SigningKey::generate() {
  std::array<std::uint8_t, 32> seed;
  fill_os_random(seed);
  try {
    Ed25519SigningKey key = from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
  } catch (...) {
    OPENSSL_cleanse(seed.data(), seed.size());
    throw;
  }
}

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  std::unique_ptr<EVP_PKEY, FreeKey> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw_openssl("EVP_PKEY_new_raw_private_key");
  return Ed25519SigningKey(std::move(key));
}

Ed25519SigningKey::Ed25519SigningKey(std::unique_ptr<EVP_PKEY, FreeKey> key) {
  std::size_t length = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key_.data(), &length) != 1 ||
      length != public_key_.size()) {
    throw_openssl("EVP_PKEY_get_raw_public_key");
  }
  key_ = std::shared_ptr<EVP_PKEY>(key.release(), FreeKey{});
}

}  // namespace platform
