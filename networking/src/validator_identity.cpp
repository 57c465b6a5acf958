#include "networking/validator_identity.hpp"

namespace networking {

ValidatorIdentity::Result ValidatorIdentity::new_with_key_path(const std::string& path) {
  auto loaded = load_or_create_identity(path);
  if (!loaded) return loaded.error();
  const libp2p::PeerId peer_id = loaded->peer_id();
  // A key of its own, from 32 bytes of the operating system's random source (cleansed after).
  auto signing_key =
      std::make_shared<const platform::Ed25519SigningKey>(platform::Ed25519SigningKey::generate());
  auto verifying_key = platform::Ed25519VerifyingKey::from_bytes(signing_key->verifying_key());
  return ValidatorIdentity(std::move(signing_key), peer_id, std::move(*verifying_key));
}

ValidatorIdentity::Result ValidatorIdentity::create() {
  return new_with_key_path(std::string(kIdentityKeyPath));
}

}  // namespace networking
