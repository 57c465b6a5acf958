// Identify messages as a peer sends them.
//
// The input either fails with a reason or reads to an IdentifyInfo that encodes to bytes which
// read back to the same information, skipping nothing the second time.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "networking/libp2p/identify.hpp"

using namespace networking::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t skipped = 0;
  std::string error;
  const auto info = decode_identify({data, size}, skipped, error);
  if (!info) {
    FUZZ_CHECK(!error.empty(), "refused without a reason");
    return 0;
  }
  const auto bytes = encode_identify(*info);
  std::size_t skipped_again = 0;
  const auto again = decode_identify(bytes, skipped_again, error);
  FUZZ_CHECK(again.has_value(), "our own encoding does not read back: " + error);
  FUZZ_CHECK(skipped_again == 0, "our own encoding holds an address we cannot read");
  FUZZ_CHECK(again->public_key == info->public_key, "public key changed");
  FUZZ_CHECK(again->protocol_version == info->protocol_version, "protocol version changed");
  FUZZ_CHECK(again->agent_version == info->agent_version, "agent version changed");
  FUZZ_CHECK(again->listen_addresses == info->listen_addresses, "listen addresses changed");
  FUZZ_CHECK(again->observed_address == info->observed_address, "observed address changed");
  FUZZ_CHECK(again->protocols == info->protocols, "protocols changed");
  return 0;
}
