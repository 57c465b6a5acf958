// Multiaddresses in both forms.
//
// The input read as bytes either fails cleanly or prints to a text that reads back to the same
// bytes; read as text, it either fails or reads to bytes that print to a text that reads back
// to those bytes again.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "networking/libp2p/multiaddr.hpp"

using networking::libp2p::Multiaddr;

namespace {

void round_trip(const Multiaddr& address) {
  std::string error;
  const std::string text = address.to_string();
  const auto again = Multiaddr::parse(text, error);
  FUZZ_CHECK(again.has_value(), text + ": " + error);
  FUZZ_CHECK(*again == address, "text read back to other bytes: " + text);
  const auto from_bytes = Multiaddr::from_bytes(address.bytes(), error);
  FUZZ_CHECK(from_bytes.has_value() && *from_bytes == address, "bytes do not read back: " + error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  if (const auto address = Multiaddr::from_bytes({data, size}, error)) {
    round_trip(*address);
  } else {
    FUZZ_CHECK(!error.empty(), "a failure without a reason");
  }
  error.clear();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto address = Multiaddr::parse(text, error)) {
    round_trip(*address);
  } else {
    FUZZ_CHECK(!error.empty(), "a failure without a reason");
  }
  return 0;
}
