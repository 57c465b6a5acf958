#include "crypto_lease/lease_error.hpp"

#include <gtest/gtest.h>

#include "platform/error.hpp"

namespace crypto_lease {
namespace {

TEST(LeaseError, Texts) {
  using Kind = LeaseErrorKind;
  const std::pair<LeaseError, std::string_view> cases[] = {
      {LeaseError(Kind::ResourceAlreadyLeased), "Resource already leased"},
      {LeaseError(Kind::NoLeaseFound), "No lease found for resource"},
      {LeaseError(Kind::LeaseExpired), "Lease expired"},
      {LeaseError(Kind::InvalidSignature), "Invalid signature"},
      {LeaseError(Kind::UnknownValidator), "Unknown validator"},
      {LeaseError::invalid_terms("Duration cannot exceed 7 days"),
       "Invalid lease terms: Duration cannot exceed 7 days"},
      {LeaseError::signature_failure("signature does not verify"),
       "Signature error: signature does not verify"},
      {LeaseError(Kind::SerializationFailure, "unexpected end of input"),
       "Serialization error: unexpected end of input"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(LeaseError, ValueOfARefusalThrowsItsText) {
  const LeaseResult<int> refused = LeaseError(LeaseErrorKind::LeaseExpired);
  try {
    (void)refused.value();
    FAIL() << "no exception";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.message(), "Lease expired");
  }
}

}  // namespace
}  // namespace crypto_lease
