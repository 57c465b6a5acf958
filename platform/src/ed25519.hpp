// Ed25519 key pairs through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_pkey_st EVP_PKEY;

namespace platform {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// An Ed25519 private key held inside OpenSSL. The private bytes never leave it: there is no
// accessor, no formatter and no way to write the key out. Immutable after construction, so
// one key may be shared by any number of threads.
class Ed25519SigningKey {
 public:
  // A fresh key from 32 bytes of the operating system's random source.
  static Ed25519SigningKey generate();
  // The key whose 32-byte private seed is `seed` (RFC 8032 section 5.1.5).
  static Ed25519SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  // The 32-byte compressed public key.
  const Ed25519PublicKey& verifying_key() const noexcept { return public_key_; }

 private:
  struct FreeKey {
    void operator()(EVP_PKEY* key) const noexcept;
  };
  explicit Ed25519SigningKey(std::unique_ptr<EVP_PKEY, FreeKey> key);

  std::shared_ptr<EVP_PKEY> key_;
  Ed25519PublicKey public_key_{};
};

}  // namespace platform
