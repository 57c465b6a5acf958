#include "networking/libp2p/gossipsub/message.hpp"

#include <algorithm>
#include <string>

#include "platform/text_codec.hpp"

namespace networking::libp2p::gossipsub {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 08 01 (type Ed25519) 12 20 (32 bytes of key data): how an Ed25519 PublicKey begins.
constexpr std::array<std::uint8_t, 4> kEd25519KeyPrefix{0x08, 0x01, 0x12, 0x20};

}  // namespace

std::string MessageId::to_hex() const { return platform::hex_encode(bytes()); }

std::string_view describe(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::no_from: return "the message names no author";
    case Refusal::bad_from: return "the author is not a peer id";
    case Refusal::no_seqno: return "the message has no sequence number";
    case Refusal::bad_seqno: return "the sequence number is not 8 bytes";
    case Refusal::no_signature: return "the message is not signed";
    case Refusal::key_mismatch: return "the key is not the author's";
    case Refusal::not_ed25519: return "the author's key is not Ed25519";
    case Refusal::invalid_author_key: return "the author's key is not a valid Ed25519 key";
    case Refusal::bad_signature: return "the signature does not verify";
    case Refusal::own_message: return "the message is our own";
  }
  return "refused";
}

std::variant<ReceivedMessage, Refusal> check_fields(const proto::gossipsub::Message& message) {
  if (!message.has_from() || message.from().empty()) return Refusal::no_from;
  if (!message.has_seqno()) return Refusal::no_seqno;
  if (message.seqno().size() != kSeqnoBytes) return Refusal::bad_seqno;
  if (!message.has_signature() || message.signature().empty()) return Refusal::no_signature;
  std::string ignored;
  auto author = PeerId::from_bytes(bytes_of(message.from()), ignored);
  if (!author) return Refusal::bad_from;
  const auto seqno = bytes_of(message.seqno());
  MessageFields fields;
  fields.from = bytes_of(message.from());
  fields.data = bytes_of(message.data());
  fields.has_data = message.has_data();
  fields.seqno = seqno;
  fields.topic = message.topic();
  fields.signature = bytes_of(message.signature());
  fields.key = bytes_of(message.key());
  const MessageId id = MessageId::of(*author, seqno.first<kSeqnoBytes>());
  return ReceivedMessage{std::move(*author), id, fields};
}

std::variant<PublicKey, Refusal> author_key(const PeerId& author) {
  const auto inlined = author.inlined_key();
  if (inlined.size() != kEncodedPublicKeySize ||
      !std::equal(kEd25519KeyPrefix.begin(), kEd25519KeyPrefix.end(), inlined.begin())) {
    return Refusal::not_ed25519;
  }
  std::string ignored;
  auto key = PublicKey::decode(inlined, ignored);
  if (!key) return Refusal::invalid_author_key;
  return std::move(*key);
}

std::optional<Refusal> verify(const ReceivedMessage& message, const PublicKey& key,
                              std::vector<std::uint8_t>& scratch) {
  // A key that is given must be the author's. It is the encoding the peer id inlines, unless
  // the sender wrote the same key another way, which decoding tells.
  if (!message.fields.key.empty()) {
    const auto inlined = message.author.inlined_key();
    const auto& given = message.fields.key;
    if (!std::equal(given.begin(), given.end(), inlined.begin(), inlined.end())) {
      std::string ignored;
      const auto decoded = PublicKey::decode(given, ignored);
      if (!decoded || decoded->peer_id() != message.author) return Refusal::key_mismatch;
    }
  }
  signed_bytes(message.fields, scratch);
  if (!key.verify(scratch, message.fields.signature)) return Refusal::bad_signature;
  return std::nullopt;
}

platform::Ed25519Signature sign(const Keypair& identity, const MessageFields& message,
                                std::vector<std::uint8_t>& scratch) {
  signed_bytes(message, scratch);
  return identity.sign(scratch);
}

}  // namespace networking::libp2p::gossipsub
