// Peer ids and keys: the text forms, multihashes, the PublicKey message and key files.
//
// The first byte picks the reader; the rest is its input. What reads must write back to
// something that reads to the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "networking/libp2p/keys.hpp"
#include "networking/libp2p/peer_id.hpp"

using namespace networking::libp2p;

namespace {

void check_id(const PeerId& id) {
  std::string error;
  const auto again = PeerId::parse(id.to_base58(), error);
  FUZZ_CHECK(again.has_value() && *again == id, "base58 form does not read back: " + error);
  const auto bytes = PeerId::from_bytes(id.bytes(), error);
  FUZZ_CHECK(bytes.has_value() && *bytes == id, "multihash does not read back: " + error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const platform::ByteView input(data + 1, size - 1);
  std::string error;
  switch (data[0] % 4) {
    case 0:
      if (const auto id = PeerId::parse(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), error)) {
        check_id(*id);
      }
      break;
    case 1:
      if (const auto id = PeerId::from_bytes(input, error)) check_id(*id);
      break;
    case 2:
      if (const auto key = PublicKey::decode(input, error)) {
        const auto encoded = key->encode();
        const auto again = PublicKey::decode(encoded, error);
        FUZZ_CHECK(again.has_value() && *again == *key, "encoded key does not read back: " + error);
        FUZZ_CHECK(PeerId::from_encoded_public_key(encoded) == key->peer_id(), "peer id of another encoding");
        check_id(key->peer_id());
      }
      break;
    case 3:
      if (const auto keypair = decode_private_key(input, error)) {
        const auto message = platform::byte_view("fuzz");
        FUZZ_CHECK(keypair->public_key().verify(message, keypair->sign(message)), "key pair does not sign");
        check_id(keypair->peer_id());
      }
      break;
  }
  return 0;
}
