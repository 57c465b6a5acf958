#include "networking/transport_hierarchy.hpp"

namespace networking {

TransportHierarchy::TransportHierarchy(TransportEndpoints endpoints)
    : preference_order{TransportKind::kind_0, TransportKind::kind_1, TransportKind::kind_2,
                       TransportKind::kind_3},
      endpoints(std::move(endpoints)),
      active_transport(std::make_shared<ActiveTransport>()) {}

}  // namespace networking
