// The STUN helpers and the credential username check.
//
// Input starting with 'u': the rest is a TURN username; one without a colon is never accepted,
// even at the earliest time. Otherwise the input is a STUN message: the attribute walk copies
// only bytes of the input, every value that decodes as an address re-encodes to the value's
// first 8 or 20 bytes (the reserved byte 0 aside), and the length field is written exactly
// when it can hold the size.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "networking/turn_relay/credentials.hpp"
#include "networking/turn_relay/stun.hpp"

namespace {

using namespace networking::turn_relay;

void fuzz_username(std::string_view username) {
  const bool accepted = verify_turn_credentials(username, 0);
  if (username.find(':') == std::string_view::npos) FUZZ_CHECK(!accepted, std::string(username));
  // A later time never accepts what an earlier one refused.
  if (!accepted) FUZZ_CHECK(!verify_turn_credentials(username, 1), std::string(username));
}

void fuzz_message(std::string_view message) {
  StunTransactionId id{};
  if (message.size() >= kStunHeaderSize) std::copy_n(message.begin() + 8, id.size(), id.begin());
  const std::string_view attributes =
      message.size() >= kStunHeaderSize ? message.substr(kStunHeaderSize) : message;

  std::size_t copied = 0;
  for (const auto& [type, value] : parse_stun_attributes(attributes)) {
    // Each value sits behind its own 4-byte header inside the input.
    copied += 4 + value.size();
    FUZZ_CHECK(copied <= attributes.size(), "values beyond the input");
    FUZZ_CHECK(attributes.find(value) != std::string_view::npos, "a value not taken from the input");

    const auto address = decode_xor_address(value, id);
    if (!address) continue;
    const std::string again = encode_xor_mapped_address(*address, id);
    FUZZ_CHECK(again.size() == (address->address().is_v4() ? 8u : 20u), "encoded size");
    FUZZ_CHECK(value.size() >= again.size(), "decoded from a short value");
    FUZZ_CHECK(again[0] == 0, "reserved byte");
    FUZZ_CHECK(std::string_view(again).substr(1) == std::string_view(value).substr(1, again.size() - 1),
               "re-encoding differs");
  }

  std::string finalized(message);
  const bool written = finalize_stun_response(finalized);
  const bool fits = message.size() >= kStunHeaderSize && message.size() - kStunHeaderSize <= kStunMaxBodySize;
  FUZZ_CHECK(written == fits, "finalize accepted the wrong sizes");
  if (!written) {
    FUZZ_CHECK(finalized == message, "a refused message was changed");
    return;
  }
  const std::size_t length = static_cast<std::uint8_t>(finalized[2]) << 8 | static_cast<std::uint8_t>(finalized[3]);
  FUZZ_CHECK(length == message.size() - kStunHeaderSize, "length field");
  FUZZ_CHECK(finalized.substr(4) == message.substr(4) && finalized.substr(0, 2) == message.substr(0, 2),
             "bytes other than the length changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input[0] == 'u') {
    fuzz_username(input.substr(1));
  } else {
    fuzz_message(input);
  }
  return 0;
}
