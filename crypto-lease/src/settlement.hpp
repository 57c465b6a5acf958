// The settlement, fee and usage records of a lease. Only their names are settled so far; they
// hold nothing yet.
#pragma once

#include <string_view>

namespace crypto_lease {

struct LeaseSettlement {
  static constexpr std::string_view record_name = "struct LeaseSettlement";
  friend bool operator==(const LeaseSettlement&, const LeaseSettlement&) = default;
};

struct LeaseFees {
  static constexpr std::string_view record_name = "struct LeaseFees";
  friend bool operator==(const LeaseFees&, const LeaseFees&) = default;
};

struct UsageMetrics {
  static constexpr std::string_view record_name = "struct UsageMetrics";
  friend bool operator==(const UsageMetrics&, const UsageMetrics&) = default;
};

}  // namespace crypto_lease
