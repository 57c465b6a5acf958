/*
 * Carries out a JOIN. It reads the args, looks up or creates the island and takes its write lock.
 * With the lock held, it seeds a new island from the validator's snapshot record, applies the
 * requested tick rate, registers the joiner and builds its SYNC. join_island works in a fixed
 * order: prune closed clients, store the joiner, log the users message, build the SYNC from the
 * log, mark the joiner synced, then broadcast to the rest. The SYNC carries either the entries
 * after the snapshot seq plus the snapshot fields, or the whole log with the initial seq.
 * handle_join starts ticks when none run and returns the SYNC as the joiner's only reply.
 */
#include "synchronizer_node/pellart_compat/join.hpp"

#include "platform/socket_address.hpp"

#include <cmath>
#include <limits>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "synchronizer_node/pellart_compat/tick.hpp"

namespace synchronizer_node::pellart_compat {

namespace {

// The seq a SYNC reports when the island has no snapshot: the one every island starts with.
constexpr std::uint32_t kSyncSeqWithoutSnapshot = kInitialSeq;
// This is the longest prefix of the snapshot URL that the seeding log line shows.
constexpr std::size_t kJoinLoggedUrlBytes = 40;


std::string build_sync(PellartIsland& island, double time, std::string_view synchronizer_id,
                       JoinOutcome& outcome) {
  // An island counts as having a snapshot as soon as it holds a non-empty snapshot URL.
  const bool with_snapshot = !island.snapshot_url.empty();
  std::string out;
  // The reservation estimate covers the log text, one comma per entry, and room for the fixed
  // fields.
  out.reserve(island.messages.text_bytes() + island.messages.size() + 256);
  out += R"({"action":"SYNC","args":{"flags":)";
  platform::write_to(out, island.flags);
  out += R"(,"messages":)";
  if (with_snapshot) {
    // Only entries numbered after the snapshot seq go out, and entries without a seq are left out.
    outcome.sync_messages = island.messages.write_after(island.snapshot_seq, out);
  } else {
    island.messages.write_all(out);
    outcome.sync_messages = island.messages.size();
  }
  out += R"(,"reflector":)";
  platform::write_json_string(out, std::string("brenvoskel:").append(synchronizer_id));
  out += R"(,"seq":)";
  // With a snapshot the reported seq is the snapshot's; without one it is the seq every island
  // starts with.
  out += std::to_string(with_snapshot ? island.snapshot_seq : kSyncSeqWithoutSnapshot);
  if (with_snapshot) {
    out += R"(,"snapshotSeq":)";
    out += std::to_string(island.snapshot_seq);
    out += R"(,"snapshotTime":)";
    append_island_time(out, island.snapshot_time);
  }
  out += R"(,"time":)";
  append_island_time(out, time);
  out += R"(,"timeline":)";
  platform::write_json_string(out, island.timeline);
  out += R"(,"tove":)";
  platform::write_json_string(out, island.tove);
  out += R"(,"url":)";
  // The url field is always written; it is empty in the no-snapshot case.
  platform::write_json_string(out, island.snapshot_url);
  out += R"(},"id":)";
  // The key's JSON text was written once when the island was made, so it is appended as is.
  out += island.id_json;
  out += '}';
  outcome.with_snapshot = with_snapshot;
  return out;
}

}  // namespace

std::optional<std::uint64_t> tick_ms_for_tps(const nlohmann::json& tps) {
  if (!tps.is_number()) return std::nullopt;
  const double rate = tps.get<double>();
  // The test is written negated so that NaN is rejected along with zero and negatives.
  if (!(rate > 0.0)) return std::nullopt;
  const double period = 1000.0 / rate;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (period >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The period is truncated: tps 30 gives 33.33, so 33 ms, and tps 2000 gives 0.5, truncated to 0
  // and raised to 1.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(period));
}

JoinArgs read_join_args(const nlohmann::json& args) {
  JoinArgs join;
  // flags defaults to an empty object, and a present "flags" of any value, null included, replaces
  // it.
  join.flags = nlohmann::json::object();
  if (const auto* tove = platform::json_member(args, "tove"); tove && tove->is_string()) {
    join.tove = tove->get<std::string>();
  }
  if (const auto* flags = platform::json_member(args, "flags")) join.flags = *flags;
  // user is kept as its written JSON text, so a string user keeps its quotes.
  if (const auto* user = platform::json_member(args, "user")) join.user = platform::write_json(*user);
  if (const auto* ticks = platform::json_member(args, "ticks")) {
    // An unusable tps leaves tick_ms empty, and the island then keeps its current period.
    if (const auto* tps = platform::json_member(*ticks, "tps")) join.tick_ms = tick_ms_for_tps(*tps);
  }
  return join;
}

std::optional<SeedRecord> read_seed_answer(std::string_view body) {
  const std::optional<nlohmann::json> answer = platform::parse_json(body);
  if (!answer) return std::nullopt;
  const nlohmann::json* data = platform::json_member(*answer, "data");
  if (!data) return std::nullopt;
  SeedRecord record;
  if (const auto* url = platform::json_member(*data, "snapshot_url"); url && url->is_string()) {
    record.url = url->get<std::string>();
  }
  if (const auto* seq = platform::json_member(*data, "snapshot_seq"); seq && seq->is_number_unsigned()) {
    // Only the low 32 bits are kept, so 4294967297 becomes 1.
    record.seq = static_cast<std::uint32_t>(seq->get<std::uint64_t>());
  }
  const auto* time = platform::json_member(*data, "snapshot_time");
  if (!time || !time->is_number()) return std::nullopt;
  record.time = time->get<double>();
  // The URL and the time decide whether the record is usable; a missing seq still yields a record
  // with seq 0.
  if (record.url.empty() || !(record.time > 0.0)) return std::nullopt;
  return record;
}

std::string seed_url(std::string_view validator_url, std::string_view island_key) {
  std::string url(validator_url);
  url += "/api/v1/pellart/snapshot/";
  // The key is encoded as one path segment, so a slash inside it adds no path level.
  url += platform::percent_encode_path_segment(island_key);
  return url;
}

JoinOutcome join_island(PellartIsland& island, const Endpoint& addr,
                        std::optional<std::string> user, const OutgoingTx& outgoing_tx,
                        std::string_view synchronizer_id, TimePoint now) {
  // Pruning first keeps closed connections out of the counts in the users message.
  island.prune_closed_clients();
  island.put_client(PellartClient{addr, std::move(user), outgoing_tx, false});
  // The reference stays valid until broadcast, which may move or erase records; joiner is not used
  // after that call.
  PellartClient& joiner = *island.find_client(addr);

  const double t = island.advance_time(now);
  // The joiner is not synced yet but already counts as active.
  const std::string payload = users_payload(island.synced_clients() + 1, UsersChange::joined,
                                            joiner.user, island.clients.size());
  const SharedText users_recv = island.log_users_message(t, payload);

  JoinOutcome outcome;
  // The users message is logged before the SYNC is built, which is why the broadcast below skips
  // the joiner's address.
  outcome.sync = build_sync(island, t, synchronizer_id, outcome);
  outcome.island_seq = island.seq;
  // The joiner is marked synced only once its SYNC exists, so from here on it receives RECV and
  // TICK texts.
  joiner.synced = true;
  // The client count is taken before the broadcast, which may drop clients whose queue is closed.
  outcome.clients = island.clients.size();
  outcome.logged = island.messages.size();

  island.broadcast(users_recv, &addr);
  return outcome;
}

boost::asio::awaitable<void> seed_from_validator(PellartIsland& island,
                                                 std::string_view island_key,
                                                 std::string_view validator_url) {
  const auto answer = co_await platform::shared_http_client().request(platform::HttpMethod::get,
                                            seed_url(validator_url, island_key), {}, {},
                                            kSeedTimeout);
  // On any failed request the island stays as it was, and the JOIN goes on without a snapshot.
  if (!answer || !answer->success()) {
    LOG_DEBUG("No validator snapshot metadata for session {}", short_key(island_key));
    co_return;
  }
  const std::optional<SeedRecord> record = read_seed_answer(answer->body);
  if (!record) co_return;
  island.snapshot_url = record->url;
  island.snapshot_seq = record->seq;
  island.snapshot_time = record->time;
  // The island's numbering continues from the snapshot's seq, so the next logged message follows
  // it.
  island.seq = record->seq;
  LOG_INFO("PELLART JOIN: Seeded island from validator snapshot: session={} url={} seq={}",
           short_key(island_key), platform::cut_utf8_prefix(record->url, kJoinLoggedUrlBytes),
           record->seq);
}

boost::asio::awaitable<std::vector<std::string>> handle_join(const RelayContext& relay,
                                                             const PellartConnection& connection,
                                                             const nlohmann::json& args) {
  const std::string& island_key = connection.island_key;
  PellartIslandRegistry& registry = *relay.islands;
  JoinArgs join = read_join_args(args);
  // The user is copied for the log line because join.user is moved into join_island.
  const std::string user_shown = join.user.value_or(std::string());
  // This is checked before get_or_create so that seeding is tried only when the key had no island
  // at lookup.
  const bool existed = registry.get(island_key) != nullptr;
  const IslandHandle handle =
      registry.get_or_create(island_key, std::move(join.tove), std::move(join.flags));
  // The lock is held for the rest of the JOIN, the validator request included, so no other access
  // to the island interleaves with these steps.
  auto guard = co_await handle->write();
  PellartIsland& island = *guard;

  if (!existed && island.snapshot_url.empty() && !relay.validator_url.empty()) {
    co_await seed_from_validator(island, island_key, relay.validator_url);
  }
  // A valid tps from any joiner overrides the island's tick period.
  if (join.tick_ms) island.tick_ms = *join.tick_ms;

  JoinOutcome outcome = join_island(island, connection.addr, std::move(join.user),
                                    connection.outgoing_tx, relay.synchronizer_id, registry.now());
  if (outcome.with_snapshot) {
    LOG_INFO("PELLART SYNC: session={} SNAPSHOT snap_seq={} delta_msgs={} island_seq={}",
             short_key(island_key), island.snapshot_seq, outcome.sync_messages,
             outcome.island_seq);
  } else {
    LOG_INFO("PELLART SYNC: session={} NO_SNAPSHOT msgs_in_log={} island_seq={}",
             short_key(island_key), outcome.sync_messages, outcome.island_seq);
  }
  LOG_INFO("PELLART JOIN: session={} peer={} user={} clients={} msgs_in_log={}",
           short_key(island_key), platform::socket_address_text(connection.addr),
           platform::debug_quote(user_shown),
           outcome.clients, outcome.logged);

  // A tick task is started only when no tick signal is installed.
  if (!island.tick_signal) start_tick_task(registry, island_key, handle, island);
  std::vector<std::string> replies;
  replies.push_back(std::move(outcome.sync));
  co_return replies;
}

}  // namespace synchronizer_node::pellart_compat
