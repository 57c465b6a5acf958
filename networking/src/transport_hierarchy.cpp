#include "networking/transport_hierarchy.hpp"

#include <stdexcept>

namespace networking {

void throw_exception_from_error(const TransportError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

TransportHierarchy::TransportHierarchy(TransportEndpoints endpoints)
    : preference_order_{TransportKind::First, TransportKind::Second, TransportKind::Third,
                        TransportKind::Fourth},
      endpoints_(std::move(endpoints)),
      active_transport_(std::make_shared<platform::AsyncRwLock<std::unique_ptr<Transport>>>()) {}

}  // namespace networking
