// A validator's identity record: the overlay peer id from the key file beside a signing key of
// its own, and the signed record type of the package.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "networking/libp2p/peer_id.hpp"
#include "networking/persistent_identity.hpp"
#include "platform/binary_record.hpp"
#include "platform/ed25519.hpp"

namespace networking {

// Immutable once built; copies share the signing key, and any thread may sign and verify.
class ValidatorIdentity {
 public:
  using Result = boost::system::result<ValidatorIdentity, IdentityError>;

  // The peer id of the key pair in the key file at `path` (loaded or created, with the errors
  // of load_or_create_identity unchanged) and a fresh signing key. The file's key pair is not
  // kept: signatures made here do not verify under the key behind the peer id.
  static Result new_with_key_path(const std::string& path);
  // The same with the overlay's key file, kIdentityKeyPath.
  static Result create();

  platform::Ed25519Signature sign(platform::ByteView message) const { return signing_key_->sign(message); }
  // Ordinary Ed25519 verification under verifying_key(); never an error, only false.
  bool verify(platform::ByteView message, platform::ByteView signature) const noexcept {
    return verifying_key_.verify(message, signature);
  }

  const libp2p::PeerId& peer_id() const noexcept { return peer_id_; }
  const platform::Ed25519VerifyingKey& verifying_key() const noexcept { return verifying_key_; }

 private:
  ValidatorIdentity(std::shared_ptr<const platform::Ed25519SigningKey> signing_key,
                    libp2p::PeerId peer_id, platform::Ed25519VerifyingKey verifying_key)
      : signing_key_(std::move(signing_key)),
        peer_id_(std::move(peer_id)),
        verifying_key_(std::move(verifying_key)) {}

  std::shared_ptr<const platform::Ed25519SigningKey> signing_key_;
  libp2p::PeerId peer_id_;
  platform::Ed25519VerifyingKey verifying_key_;
};

// A record as its signer sent it: the content, the signer's Ed25519 public key and the
// signature, in the binary record encoding (read with platform::decode_record). Reading one
// proves nothing: the signature is whatever the sender put there.
template <class T>
struct SignedMessage {
  T content;
  platform::Ed25519PublicKey public_key{};
  platform::Ed25519Signature signature{};

  static constexpr std::string_view record_name = "struct SignedMessage";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.content, self.public_key, self.signature);
  }

  friend bool operator==(const SignedMessage&, const SignedMessage&) = default;
};

}  // namespace networking
