/*
 * Handles a client's SNAP report. read_snap_args turns the JSON args into a SnapArgs, keeping
 * defaults for any member of the wrong type. handle_snap then takes the island's write lock and
 * calls accept_snapshot, which stores the record and trims the message log only when its time is
 * newer. It logs the result before the lock is released. Only after that does it spawn
 * forward_snapshot, which posts snapshot_record_body to the validator and logs the outcome.
 */
#include "synchronizer_node/pellart_compat/snap.hpp"

#include <charconv>
#include <cstdlib>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace synchronizer_node::pellart_compat {

namespace {

// Longest URL prefix, in bytes, that the accept log line shows.
constexpr std::size_t kSnapLoggedUrlBytes = 60;


}  // namespace

SnapArgs read_snap_args(const nlohmann::json& args) {
  SnapArgs snap;
  // Any JSON number is taken; a missing or non-numeric time keeps -1.0.
  if (const auto* time = platform::json_member(args, "time"); time && time->is_number()) {
    snap.time = time->get<double>();
  }
  if (const auto* seq = platform::json_member(args, "seq"); seq && seq->is_number_unsigned()) {
    // Only the low 32 bits survive, so a seq of 4294967297 (2^32 + 1) is stored as 1.
    snap.seq = static_cast<std::uint32_t>(seq->get<std::uint64_t>());
  }
  if (const auto* url = platform::json_member(args, "url"); url && url->is_string()) {
    snap.url = url->get<std::string>();
  }
  if (const auto* hash = platform::json_member(args, "hash"); hash && hash->is_string()) {
    snap.hash = hash->get<std::string>();
  }
  return snap;
}

std::optional<std::size_t> accept_snapshot(PellartIsland& island, const SnapArgs& snap) {
  // The negated comparison refuses equal and older times as well as a NaN, which compares false: a
  // snap at time 5 against a stored 5 changes nothing.
  if (!(snap.time > island.snapshot_time)) return std::nullopt;
  island.snapshot_url = snap.url;
  island.snapshot_time = snap.time;
  island.snapshot_seq = snap.seq;
  // The trim runs only after the record is stored; its result is what the log reports as
  // msgs_trimmed_to.
  return island.messages.trim_before(snap.seq);
}

std::string snapshot_record_body(std::string_view island_key, const SnapArgs& snap) {
  // The keys are given in ascending order, matching the order the JSON object writes them.
  nlohmann::json record = {
      {"session_id", island_key}, {"snapshot_hash", snap.hash}, {"snapshot_seq", snap.seq},
      {"snapshot_time", snap.time}, {"snapshot_url", snap.url},
  };
  return platform::write_json(record);
}

std::string plain_decimal(double value) {
  // The shortest round-trip digits in scientific form, "-d.ddde-x", laid out without exponent.
  char buffer[64];
  // Shortest round-trip digits in scientific form, e.g. 1234.5 gives "1.2345e+03" and 1.5e-7 gives
  // "1.5e-07".
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // atoi accepts the sign, so "+03" gives 3 and "-07" gives -7.
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits d1 d2 ... dn stand for d1.d2...dn x 10^exponent.
  const long point = 1 + exponent;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // For 1.5e-7: digits "15", point -6, so "0." plus six zeros plus "15" gives 0.00000015.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

boost::asio::awaitable<void> handle_snap(const RelayContext& relay, const std::string& island_key,
                                         const nlohmann::json& args) {
  const IslandHandle handle = relay.islands->get(island_key);
  // An unknown island key ends the handler with no effect.
  if (!handle) co_return;
  SnapArgs snap = read_snap_args(args);
  {
    // The lock covers both the check-and-store and the log line; the enclosing braces release it
    // before any forwarding.
    auto island = co_await handle->write();
    const std::optional<std::size_t> kept = accept_snapshot(*island, snap);
    if (!kept) co_return;
    LOG_INFO(
        "PELLART SNAP ACCEPTED: session={} url={} time={} seq={} hash={} msgs_trimmed_to={}",
        short_key(island_key), platform::cut_utf8_prefix(snap.url, kSnapLoggedUrlBytes),
        plain_decimal(snap.time), snap.seq, snap.hash, *kept);
  }
  // With no validator URL configured, accepted snapshots stay local.
  if (relay.validator_url.empty()) co_return;
  // forward_snapshot takes its arguments by value, so the spawned task owns its own key, record
  // and URL after this handler returns.
  relay.islands->spawn(forward_snapshot(island_key, std::move(snap), relay.validator_url));
}

boost::asio::awaitable<void> forward_snapshot(std::string island_key, SnapArgs snap,
                                              std::string validator_url) {
  const auto answer = co_await platform::shared_http_client().post_json(validator_url + "/api/v1/pellart/snapshot",
                                               snapshot_record_body(island_key, snap),
                                               kForwardTimeout);
  // There are three outcomes: a transport error, a non-success status, or success. Each is only
  // logged.
  if (!answer) {
    LOG_WARN("PELLART SNAP FORWARD ERROR: session={} err={}", short_key(island_key),
             answer.error().message);
  } else if (!answer->success()) {
    LOG_WARN("PELLART SNAP FORWARD FAILED: session={} status={}", short_key(island_key),
             platform::format_status(answer->status));
  } else {
    LOG_INFO("PELLART SNAP FORWARDED TO VALIDATOR: session={}", short_key(island_key));
  }
}

}  // namespace synchronizer_node::pellart_compat
