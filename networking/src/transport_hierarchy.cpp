/*
 * Builds the per-client record with the default preference order kind_0 through kind_3 and a new,
 * empty shared slot, and gives TransportMessage its binary codec by handing the whole job to the
 * platform record helpers, which walk record_fields.
 */
#include "networking/transport_hierarchy.hpp"

namespace networking {

TransportHierarchy::TransportHierarchy(TransportEndpoints endpoints)
    : preference_order{TransportKind::kind_0, TransportKind::kind_1, TransportKind::kind_2,
                       TransportKind::kind_3},
      endpoints(std::move(endpoints)),
      active_transport(std::make_shared<ActiveTransport>()) {}

std::vector<std::uint8_t> TransportMessage::encode() const { return platform::encode_record(*this); }

void TransportMessage::encode_into(std::vector<std::uint8_t>& out) const {
  platform::encode_record_into(out, *this);
}

platform::DecodeResult<TransportMessage> TransportMessage::decode(platform::ByteView bytes) {
  return platform::decode_record<TransportMessage>(bytes);
}

}  // namespace networking
