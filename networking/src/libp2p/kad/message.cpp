/*
 * Converts Message to and from its protobuf wire form. encode_message copies every field into a
 * pb::Message and serialises it into a buffer of exactly its size; decode_message refuses
 * oversized or unparsable bytes and unknown types, then copies the fields back, with from_proto
 * dropping peers and addresses that fail to parse. bytes_of and vector_of read the protobuf bytes
 * fields, held as std::string, as unsigned bytes.
 */
#include "networking/libp2p/kad/message.hpp"

#include "networking/libp2p/proto/kad.pb.h"

namespace networking::libp2p::kad {

namespace pb = networking::libp2p::proto::kad;

namespace {

void to_proto(const MessagePeer& peer, pb::Message_Peer& out) {
  const auto id = peer.id.bytes();
  out.set_id(id.data(), id.size());
  for (const auto& address : peer.addresses) {
    out.add_addrs(address.bytes().data(), address.bytes().size());
  }
  // The connection type goes out by number, so ConnectionType's values 0 to 3 are written
  // unchanged.
  out.set_connection(static_cast<pb::Message_ConnectionType>(peer.connection));
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> vector_of(const std::string& s) {
  const auto b = bytes_of(s);
  return {b.begin(), b.end()};
}

void from_proto(const google::protobuf::RepeatedPtrField<pb::Message_Peer>& peers,
                std::vector<MessagePeer>& out) {
  out.reserve(static_cast<std::size_t>(peers.size()));
  for (const auto& peer : peers) {
    std::string error;
    auto id = PeerId::from_bytes(bytes_of(peer.id()), error);
    // A peer whose id does not parse is dropped whole, addresses and all; the error text is
    // overwritten and not reported.
    if (!id) continue;
    MessagePeer entry{*id, {}, ConnectionType::not_connected};
    const int connection = peer.connection();
    // An out-of-range connection number leaves not_connected instead of failing the message.
    if (connection >= 0 && connection <= 3) entry.connection = static_cast<ConnectionType>(connection);
    for (const auto& address : peer.addrs()) {
      // Unreadable addresses are skipped one at a time; the peer is kept with whatever did parse,
      // possibly none.
      if (auto parsed = Multiaddr::from_bytes(bytes_of(address), error)) entry.addresses.push_back(std::move(*parsed));
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace

std::vector<std::uint8_t> encode_message(const Message& message) {
  pb::Message out;
  out.set_type(static_cast<pb::Message_MessageType>(message.type));
  out.set_key(message.key.data(), message.key.size());
  if (message.record) {
    auto* record = out.mutable_record();
    record->set_key(message.record->key.data(), message.record->key.size());
    record->set_value(message.record->value.data(), message.record->value.size());
    record->set_timereceived(message.record->time_received);
  }
  for (const auto& peer : message.closer_peers) to_proto(peer, *out.add_closerpeers());
  for (const auto& peer : message.provider_peers) to_proto(peer, *out.add_providerpeers());
  // Sized first with ByteSizeLong so that SerializeToArray fills exactly this buffer.
  std::vector<std::uint8_t> bytes(out.ByteSizeLong());
  out.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

std::optional<Message> decode_message(std::span<const std::uint8_t> bytes, std::string& error) {
  pb::Message in;
  // The size limit is checked before parsing, so a frame over kMaxMessageBytes is never parsed at
  // all.
  if (bytes.size() > kMaxMessageBytes || !in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    error = "not a Kademlia message";
    return std::nullopt;
  }
  const int type = in.type();
  // Negative types and those above ping (5) are refused, so the cast below only sees values
  // MessageType names.
  if (type < 0 || type > static_cast<int>(MessageType::ping)) {
    error = "unknown message type " + std::to_string(type);
    return std::nullopt;
  }
  Message message;
  message.type = static_cast<MessageType>(type);
  message.key = vector_of(in.key());
  // A record is set only when the wire message carries one, so an absent record and an empty one
  // stay distinct.
  if (in.has_record()) {
    message.record = MessageRecord{vector_of(in.record().key()), vector_of(in.record().value()),
                                   in.record().timereceived()};
  }
  from_proto(in.closerpeers(), message.closer_peers);
  from_proto(in.providerpeers(), message.provider_peers);
  return message;
}

}  // namespace networking::libp2p::kad
