// SNAP: a client reports a snapshot of its island; the node keeps the newest record, trims the
// log to what follows it, and forwards the record to the validator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "synchronizer_node/pellart_compat/island.hpp"
#include "synchronizer_node/pellart_compat/relay_context.hpp"

namespace synchronizer_node::pellart_compat {

// The whole POST of a snapshot record to the validator.
inline constexpr std::chrono::seconds kForwardTimeout{5};

// A SNAP's args; members of another form take their defaults.
struct SnapArgs {
  double time = -1.0;           // "time", any number
  std::uint32_t seq = 0;        // "seq", an unsigned integer, low 32 bits
  std::string url;              // "url", a text
  std::string hash = "?";       // "hash", a text
};
SnapArgs read_snap_args(const nlohmann::json& args);

// Accepts the record when it is newer than the island's: stores it and trims the log to the
// entries from its seq on. Returns the number of entries left, or none when it was not newer.
std::optional<std::size_t> accept_snapshot(PellartIsland& island, const SnapArgs& snap);

// The record as the validator receives it: {"session_id",...,"snapshot_url"}.
std::string snapshot_record_body(std::string_view island_key, const SnapArgs& snap);

// A number in plain decimal notation, shortest round-trip digits, no fraction part when whole
// (1234, 1234.5, 0.00000015).
std::string plain_decimal(double value);

// SNAP as the message handler runs it.
boost::asio::awaitable<void> handle_snap(const RelayContext& relay, const std::string& island_key,
                                         const nlohmann::json& args);

// Posts one accepted record to the validator and logs the outcome; no retry.
boost::asio::awaitable<void> forward_snapshot(std::string island_key, SnapArgs snap,
                                              std::string validator_url);

}  // namespace synchronizer_node::pellart_compat
