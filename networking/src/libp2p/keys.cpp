#include "networking/libp2p/keys.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "networking/libp2p/proto/keys.pb.h"
#include "platform/uuid.hpp"

namespace networking::libp2p {

namespace {

std::string type_name(proto::KeyType type) {
  return proto::KeyType_IsValid(type) ? proto::KeyType_Name(type) : std::to_string(type);
}

// Wipes a private key message's key data before the message is freed.
struct Cleanse {
  proto::PrivateKey& message;
  ~Cleanse() {
    std::string* data = message.mutable_data();
    OPENSSL_cleanse(data->data(), data->size());
  }
};

// Parses without protobuf's own complaint on standard error about missing required fields.
template <class Message>
bool parse(Message& message, platform::ByteView bytes) {
  return message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
         message.IsInitialized();
}

}  // namespace

std::optional<PublicKey> PublicKey::decode(platform::ByteView bytes, std::string& error) {
  proto::PublicKey message;
  if (!parse(message, bytes)) {
    error = "public key is not a PublicKey protobuf message";
    return std::nullopt;
  }
  if (message.type() != proto::Ed25519) {
    error = "public key type " + type_name(message.type()) + " is not supported";
    return std::nullopt;
  }
  if (message.data().size() != 32) {
    error = "Ed25519 public key is " + std::to_string(message.data().size()) +
            " bytes, expected 32";
    return std::nullopt;
  }
  auto key = platform::Ed25519VerifyingKey::from_bytes(platform::byte_view(message.data()));
  if (!key) {
    error = "Ed25519 public key is not a valid point";
    return std::nullopt;
  }
  return PublicKey(std::move(*key));
}

EncodedPublicKey PublicKey::encode() const {
  proto::PublicKey message;
  message.set_type(proto::Ed25519);
  const auto& raw = key_.to_bytes();
  message.set_data(raw.data(), raw.size());
  EncodedPublicKey out;
  // Two known fields of fixed size: protobuf writes them in number order into exactly 36 bytes.
  message.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

PeerId PublicKey::peer_id() const { return *PeerId::from_encoded_public_key(encode()); }

Keypair::Keypair(platform::Ed25519SigningKey key)
    : signing_key_(std::make_shared<const platform::Ed25519SigningKey>(std::move(key))),
      public_key_(*platform::Ed25519VerifyingKey::from_bytes(signing_key_->verifying_key())),
      peer_id_(public_key_.peer_id()) {}

Keypair Keypair::generate() {
  std::array<std::uint8_t, 32> seed;
  platform::fill_os_random(seed);
  Keypair keypair = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return keypair;
}

Keypair Keypair::from_seed(std::span<const std::uint8_t, 32> seed) {
  return Keypair(platform::Ed25519SigningKey::from_seed(seed));
}

std::optional<std::array<std::uint8_t, kEncodedPrivateKeySize>> encode_private_key(
    std::span<const std::uint8_t, 32> seed, const platform::Ed25519PublicKey& public_key,
    std::string& error) {
  proto::PrivateKey message;
  message.set_type(proto::Ed25519);
  const Cleanse wipe{message};
  std::string* data = message.mutable_data();
  data->reserve(64);
  data->append(reinterpret_cast<const char*>(seed.data()), seed.size());
  data->append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  std::array<std::uint8_t, kEncodedPrivateKeySize> out;
  if (message.ByteSizeLong() != out.size() ||
      !message.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    error = "PrivateKey message does not serialise to " + std::to_string(out.size()) + " bytes";
    return std::nullopt;
  }
  return out;
}

std::optional<Keypair> decode_private_key(platform::ByteView bytes, std::string& error) {
  proto::PrivateKey message;
  const Cleanse wipe{message};
  if (!parse(message, bytes)) {
    error = "not a PrivateKey protobuf message";
    return std::nullopt;
  }
  if (message.type() != proto::Ed25519) {
    error = "key type " + type_name(message.type()) + " is not supported";
    return std::nullopt;
  }
  const std::string& data = message.data();
  if (data.size() != 64) {
    error = "Ed25519 key data is " + std::to_string(data.size()) + " bytes, expected 64";
    return std::nullopt;
  }
  std::span<const std::uint8_t, 32> seed(reinterpret_cast<const std::uint8_t*>(data.data()), 32);
  Keypair keypair = Keypair::from_seed(seed);
  const auto& derived = keypair.public_key().key().to_bytes();
  if (!std::equal(derived.begin(), derived.end(),
                  reinterpret_cast<const std::uint8_t*>(data.data()) + 32)) {
    error = "the public half of the key does not belong to its secret half";
    return std::nullopt;
  }
  return keypair;
}

}  // namespace networking::libp2p
