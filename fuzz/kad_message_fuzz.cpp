// The DHT's message decoder and its server, fed any message from any sender.
//
// Replies stay within the message limit, the store within its limits, and nothing is stored
// under a key other than the record's own.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/libp2p/kad/message.hpp"
#include "networking/libp2p/kad/server.hpp"

using namespace networking::libp2p;
using namespace networking::libp2p::kad;

namespace {

// Builds a distinct peer id from a number by writing its four bytes, low byte first, after a fixed
// two-byte prefix and leaving the rest zero; n=1 sets byte 2 and n=256 sets byte 3. The result is
// dereferenced unchecked, so from_bytes must accept this form.
PeerId peer_number(std::uint32_t n) {
  std::array<std::uint8_t, 34> bytes{0x12, 0x20};
  for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::string error;
  return *PeerId::from_bytes(bytes, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto message = decode_message({data, size}, error);
  if (!message) {
    FUZZ_CHECK(!error.empty(), "refused without a reason");
    return 0;
  }
  // What we read, written again, reads the same.
  const auto again = decode_message(encode_message(*message), error);
  FUZZ_CHECK(again && *again == *message, "a message does not survive its own encoding");

  // Static, so these ids are built once per process rather than per input.
  static const PeerId local = peer_number(0);
  static const PeerId sender = peer_number(1);
  RoutingTable table(local);
  std::string parse_error;
  const auto address = *Multiaddr::parse("/ip4/10.0.0.1/tcp/4001", parse_error);
  // Peers 2 to 39 share one address, giving 38 candidates for any reply that lists closer peers;
  // local and sender stay out of the table.
  for (std::uint32_t n = 2; n < 40; ++n) table.update(peer_number(n), std::span(&address, 1), true, {});
  const StoreLimits limits{2, 1000, 2, 1};
  MemoryStore store(local, limits);
  // A seeded record under "/a" that never expires; the loop below skips it, so any other record
  // can only have come from this message.
  store.put({{'/', 'a'}, {1}, std::nullopt, TimePoint::max()}, {});

  // One hour past the TimePoint epoch, well before the seeded record's expiry, so records(now)
  // still returns it.
  const TimePoint now = TimePoint{} + std::chrono::hours(1);
  const ServerAction action = handle_request({table, store, ServerConfig{}, now}, sender, *message);
  if (action.kind == ServerAction::Kind::reply) {
    FUZZ_CHECK(encode_message(action.reply).size() <= kMaxMessageBytes, "a reply above the limit");
  }
  FUZZ_CHECK(store.size() <= limits.max_records, "the store grew past its limit");
  FUZZ_CHECK(store.provider_keys() <= limits.max_records, "provider keys past the limit");
  for (const Record& record : store.records(now)) {
    if (record.key == RecordKey{'/', 'a'}) continue;
    // Only a put_value whose record key matches the message key may store anything, and only with
    // its value unchanged.
    FUZZ_CHECK(message->type == MessageType::put_value && message->record && record.key == message->record->key &&
                   record.key == message->key && record.value == message->record->value,
               "a record stored under another key");
    FUZZ_CHECK(record.value.size() <= limits.max_value_bytes, "a value past the limit");
  }
  return 0;
}
