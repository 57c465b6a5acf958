#include "crypto_lease/lease_error.hpp"

#include <ostream>

#include <boost/throw_exception.hpp>

#include "platform/error.hpp"

namespace crypto_lease {

std::string LeaseError::to_string() const {
  switch (kind_) {
    case Kind::ResourceAlreadyLeased:
      return "Resource already leased";
    case Kind::NoLeaseFound:
      return "No lease found for resource";
    case Kind::LeaseExpired:
      return "Lease expired";
    case Kind::InvalidSignature:
      return "Invalid signature";
    case Kind::UnknownValidator:
      return "Unknown validator";
    case Kind::InvalidTerms:
      return "Invalid lease terms: " + detail_;
    case Kind::SignatureFailure:
      return "Signature error: " + detail_;
    case Kind::SerializationFailure:
      return "Serialization error: " + detail_;
  }
  return "Unknown lease error";
}

std::ostream& operator<<(std::ostream& out, const LeaseError& error) {
  return out << error.to_string();
}

void throw_exception_from_error(const LeaseError& error, const boost::source_location& location) {
  boost::throw_exception(platform::Error(error.to_string()), location);
}

}  // namespace crypto_lease
