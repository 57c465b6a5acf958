// Identity keys in the libp2p encodings: the PublicKey message peers exchange (whose bytes the
// peer id is made of) and the PrivateKey message key files hold. Ed25519 is the only key type
// this system uses; others are refused by name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "networking/libp2p/peer_id.hpp"
#include "platform/bytes.hpp"
#include "platform/ed25519.hpp"

namespace networking::libp2p {

// 08 01 (type Ed25519) 12 20 (32 bytes of data) and the key.
inline constexpr std::size_t kEncodedPublicKeySize = 36;
// 08 01 12 40, the 32-byte secret seed and the 32-byte public key.
inline constexpr std::size_t kEncodedPrivateKeySize = 68;

using EncodedPublicKey = std::array<std::uint8_t, kEncodedPublicKeySize>;

// A peer's Ed25519 public key, checked to be a valid point when it was read.
class PublicKey {
 public:
  explicit PublicKey(platform::Ed25519VerifyingKey key) : key_(std::move(key)) {}

  // Reads a PublicKey message; on failure returns nothing and sets `error` (one text per
  // cause: not a message, another key type, wrong size, not a valid point).
  static std::optional<PublicKey> decode(platform::ByteView bytes, std::string& error);

  // Fields in number order, so every key has exactly one encoding.
  EncodedPublicKey encode() const;
  PeerId peer_id() const;
  const platform::Ed25519VerifyingKey& key() const noexcept { return key_; }
  bool verify(platform::ByteView message, platform::ByteView signature) const noexcept {
    return key_.verify(message, signature);
  }

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  platform::Ed25519VerifyingKey key_;
};

// Our identity: an Ed25519 signing key with its public key and peer id. The secret stays
// inside the signing key: nothing here can read or write it. Copies share the key.
class Keypair {
 public:
  // A key from 32 bytes of the operating system's random source.
  static Keypair generate();
  static Keypair from_seed(std::span<const std::uint8_t, 32> seed);

  const PublicKey& public_key() const noexcept { return public_key_; }
  const PeerId& peer_id() const noexcept { return peer_id_; }
  platform::Ed25519Signature sign(platform::ByteView message) const { return signing_key_->sign(message); }

 private:
  explicit Keypair(platform::Ed25519SigningKey key);

  std::shared_ptr<const platform::Ed25519SigningKey> signing_key_;
  PublicKey public_key_;
  PeerId peer_id_;
};

// The PrivateKey message of a seed and its public key, for a key file. The caller cleanses
// the result. Fails (nothing, with the encoder's refusal in `error`) only if protobuf does.
std::optional<std::array<std::uint8_t, kEncodedPrivateKeySize>> encode_private_key(
    std::span<const std::uint8_t, 32> seed, const platform::Ed25519PublicKey& public_key,
    std::string& error);

// Reads a PrivateKey message: type Ed25519, exactly 64 bytes of data, the second half the
// public key of the first. On failure returns nothing and sets `error` (one text per cause).
std::optional<Keypair> decode_private_key(platform::ByteView bytes, std::string& error);

}  // namespace networking::libp2p
