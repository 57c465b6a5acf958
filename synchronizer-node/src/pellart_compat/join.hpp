// JOIN: a client enters an island, is answered with SYNC, and the others learn who joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "synchronizer_node/pellart_compat/island.hpp"
#include "synchronizer_node/pellart_compat/relay_context.hpp"

namespace synchronizer_node::pellart_compat {

// The whole GET of a validator's snapshot record, from connecting to the end of the body.
inline constexpr std::chrono::seconds kSeedTimeout{3};

// What a JOIN's args ask for; members of another form count as absent.
struct JoinArgs {
  std::string tove;                    // "tove" when a text, else empty
  nlohmann::json flags;                // "flags", any value; {} when absent
  std::optional<std::string> user;     // "user", any value, written; none when absent
  std::optional<std::uint64_t> tick_ms;  // from "ticks"."tps" when a positive number
};
JoinArgs read_join_args(const nlohmann::json& args);

// The tick period for a rate of `tps` ticks per second: 1000 / tps truncated, saturating at
// the largest 64-bit value, and never below 1 ms (a rate above 1000 gets the fastest period).
// None when tps is not a number greater than 0.
std::optional<std::uint64_t> tick_ms_for_tps(const nlohmann::json& tps);

// The snapshot record a validator keeps for an island, as JOIN adopts it.
struct SeedRecord {
  std::string url;
  std::uint32_t seq = 0;
  double time = 0.0;
};
// Reads the body of the validator's answer: "data" with a non-empty "snapshot_url", a
// "snapshot_time" above 0 and "snapshot_seq" (low 32 bits; 0 when absent or not a
// non-negative integer). None when the body offers nothing to adopt.
std::optional<SeedRecord> read_seed_answer(std::string_view body);

// "<validator_url>/api/v1/pellart/snapshot/<island key as one encoded path segment>"
std::string seed_url(std::string_view validator_url, std::string_view island_key);

// What the island-side steps of a JOIN produced, for the log lines and the reply.
struct JoinOutcome {
  std::string sync;
  bool with_snapshot = false;
  std::size_t sync_messages = 0;  // entries in the SYNC's "messages"
  std::uint32_t island_seq = 0;
  std::size_t clients = 0;        // before the users RECV went out
  std::size_t logged = 0;         // entries in the log
};

// The island-side steps of a JOIN after seeding and the tick rate: drops closed clients,
// stores the joiner, logs the users message, builds the SYNC, marks the joiner synced and
// sends the users RECV to the other synced clients.
JoinOutcome join_island(PellartIsland& island, const Endpoint& addr,
                        std::optional<std::string> user, const OutgoingTx& outgoing_tx,
                        std::string_view synchronizer_id, TimePoint now);

// JOIN as the message handler runs it; returns the texts for the joiner (its SYNC).
// The references must stay valid until the call completes.
boost::asio::awaitable<std::vector<std::string>> handle_join(const RelayContext& relay,
                                                             const PellartConnection& connection,
                                                             const nlohmann::json& args);

// Asks the validator for the island's last snapshot record and adopts it when it is usable.
// Runs with the island lock held, so the island waits for the answer (at most kSeedTimeout).
boost::asio::awaitable<void> seed_from_validator(PellartIsland& island,
                                                 std::string_view island_key,
                                                 std::string_view validator_url);

}  // namespace synchronizer_node::pellart_compat
