// Ed25519 (RFC 8032) keys and signatures through OpenSSL; public keys are checked and
// signatures verified with libsodium, which checks keys as OpenSSL cannot and verifies faster.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/bytes.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace platform {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The text a failed verification is reported with wherever an error needs one.
inline constexpr std::string_view kSignatureDoesNotVerify = "signature does not verify";

namespace detail {
struct FreeEvpKey {
  void operator()(EVP_PKEY* key) const noexcept;
};
}  // namespace detail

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

  // The deterministic signature of `message` (RFC 8032 section 5.1.6). Signing with a valid
  // key cannot fail; if OpenSSL does, the process stops with "signature operation failed".
  Ed25519Signature sign(ByteView message) const;

 private:
  explicit Ed25519SigningKey(std::unique_ptr<EVP_PKEY, detail::FreeEvpKey> key);

  std::shared_ptr<EVP_PKEY> key_;
  Ed25519PublicKey public_key_{};
};

// A public key that passed the point check, ready to verify: the check happens once, in
// from_bytes. Immutable, and any number of threads may verify with one key at once.
class Ed25519VerifyingKey {
 public:
  // The key whose compressed point is `bytes`, or nothing when `bytes` is not 32 bytes long or
  // not a canonical encoding of a point of the prime-order subgroup: an encoding whose y is not
  // below p, a y with no x, one of the small-order points and points with a small-order
  // component are refused (libsodium's crypto_core_ed25519_is_valid_point). A small-order key
  // would admit one signature for every message.
  static std::optional<Ed25519VerifyingKey> from_bytes(ByteView bytes);

  const Ed25519PublicKey& to_bytes() const noexcept { return bytes_; }

  // True when `signature` (64 bytes; any other length is false) is this key's signature of
  // `message` under RFC 8032 verification, with S below the group order and R not of small
  // order (no honest signer makes such an R).
  bool verify(ByteView message, ByteView signature) const noexcept;

  friend bool operator==(const Ed25519VerifyingKey& a, const Ed25519VerifyingKey& b) noexcept {
    return a.bytes_ == b.bytes_;
  }

 private:
  explicit Ed25519VerifyingKey(const Ed25519PublicKey& bytes) : bytes_(bytes) {}

  Ed25519PublicKey bytes_;
};

}  // namespace platform
