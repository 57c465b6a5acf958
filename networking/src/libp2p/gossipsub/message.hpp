// Signed messages: what our messages carry and what a received one must carry to be taken.
//
// Validation is strict and there is no other mode: a message must name its author (`from`),
// carry an 8-byte sequence number and the author's Ed25519 signature over "libp2p-pubsub:" and
// the message without `signature` and `key`. An unsigned message could be reported under any
// peer's id.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "networking/libp2p/gossipsub/message_id.hpp"
#include "networking/libp2p/gossipsub/rpc.hpp"
#include "networking/libp2p/keys.hpp"
#include "networking/libp2p/proto/gossipsub.pb.h"

namespace networking::libp2p::gossipsub {

// Why a received message was dropped without being delivered or forwarded.
enum class Refusal : std::uint8_t {
  no_from,             // no author
  bad_from,            // `from` is not a peer id
  no_seqno,
  bad_seqno,           // not 8 bytes
  no_signature,
  key_mismatch,        // `key` is not the public key of `from`
  not_ed25519,         // the author's key is of another type (or not inlined in its id)
  invalid_author_key,  // an Ed25519 key that is not a valid point
  bad_signature,       // the signature does not verify
  own_message,         // we are its author
};

std::string_view describe(Refusal refusal) noexcept;

// A message whose fields are there and well formed; its signature is not checked yet.
struct ReceivedMessage {
  PeerId author;
  MessageId id;
  MessageFields fields;  // views into the parsed message
};

// The structural checks, cheap and done before the duplicate check.
std::variant<ReceivedMessage, Refusal> check_fields(const proto::gossipsub::Message& message);

// The author's key as its peer id inlines it; a refusal when it is no usable Ed25519 key.
std::variant<PublicKey, Refusal> author_key(const PeerId& author);

// Checks the `key` field (when present: the author's key) and the signature under `key`.
// `scratch` holds the signed bytes between calls.
std::optional<Refusal> verify(const ReceivedMessage& message, const PublicKey& key,
                              std::vector<std::uint8_t>& scratch);

// Our signature over `message` (its `from`, `data`, `seqno` and `topic`). We leave `key` out
// of our messages: Ed25519 peer ids inline it.
platform::Ed25519Signature sign(const Keypair& identity, const MessageFields& message,
                                std::vector<std::uint8_t>& scratch);

}  // namespace networking::libp2p::gossipsub
