// The error value of every lease operation: the authority's refusals, the enforcer's and a
// signature that does not verify. Refusals are returned, never thrown.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/system/result.hpp>

namespace crypto_lease {

enum class LeaseErrorKind : std::uint8_t {
  ResourceAlreadyLeased,
  NoLeaseFound,
  LeaseExpired,
  InvalidSignature,
  UnknownValidator,
  InvalidTerms,          // carries the reason the terms were refused
  SignatureFailure,      // carries the verification error's text
  SerializationFailure,  // carries the encoding error's text
};

class LeaseError {
 public:
  using Kind = LeaseErrorKind;

  explicit LeaseError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  // The first kind; what LeaseResult::error() gives on a success.
  LeaseError() = default;

  static LeaseError invalid_terms(std::string message) {
    return LeaseError(Kind::InvalidTerms, std::move(message));
  }
  static LeaseError signature_failure(std::string error) {
    return LeaseError(Kind::SignatureFailure, std::move(error));
  }

  Kind kind() const noexcept { return kind_; }
  // What an InvalidTerms, SignatureFailure or SerializationFailure carries; empty for the rest.
  const std::string& detail() const noexcept { return detail_; }

  // The display text: "Lease expired", "Invalid lease terms: Duration must be at least 1 second".
  std::string to_string() const;

  friend bool operator==(const LeaseError&, const LeaseError&) = default;

 private:
  Kind kind_ = Kind::ResourceAlreadyLeased;
  std::string detail_;
};

std::ostream& operator<<(std::ostream& out, const LeaseError& error);

template <typename T>
using LeaseResult = boost::system::result<T, LeaseError>;

// LeaseResult::value() on an error throws platform::Error with the display text.
[[noreturn]] void throw_exception_from_error(const LeaseError& error,
                                             const boost::source_location& location);

}  // namespace crypto_lease
