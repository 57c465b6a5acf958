// One assembled validator (or a follower without a signing key) for the peer tests, with its
// settings on the command line and what it does as JSON lines on standard output. Run it in a
// working directory of its own: the overlay key goes to ./validator-data/p2p.key.
//
//   validator-test-node identity
//     -> {"event":"identity","peer_id":"..."}   (makes the key when there is none)
//   validator-test-node run --id ID --validators FILE --listen MULTIADDR --data-dir DIR
//                           [--key-seed HEX] [--bootstrap MULTIADDR]... [--durability device|page-cache]
//                           [--block-interval-ms N] [--tick-ms N] [--clock-rate N]
//                           [--records-per-block N] [--print-votes yes|no]
//     -> {"event":"started","peer_id":"...","addrs":[...],"height":H}
//        {"event":"vote","validator":"...","height":H,"view":V,"hash":"<hex>","own":bool}
//          for every vote seen on the gossip and every vote this validator signs, with
//          --print-votes yes
//        {"event":"catchup","from":H,"to":H,"applied":N,"stop":"..."} after a catch-up that
//          applied blocks or stopped short
//        {"event":"state","height":H,"stored":S,"view":V,"hash":"<hex of the block at H>"}
//          every 200 ms
//
// FILE holds the validator list: [{"id","public_key" (hex),"peer_id","endpoint","stake"}].
// Without --key-seed the node follows the chain and never signs.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "networking/persistent_identity.hpp"
#include "networking/p2p/p2p.hpp"
#include "networking/validator/validator_node.hpp"
#include "platform/cli.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text_codec.hpp"
#include "session_load.hpp"

namespace {

namespace asio = boost::asio;
using namespace networking;
using platform::Json;

std::mutex output_mutex;

void print(const Json& event) {
  std::lock_guard lock(output_mutex);
  std::cout << event.dump() << std::endl;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "validator-test-node: %s\n", why.c_str());
  std::exit(1);
}

std::vector<validator::ValidatorEntry> read_validators(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  const auto json = platform::parse_json(text.str());
  if (!json || !json->is_array()) fail(path + " is not a JSON array");
  std::vector<validator::ValidatorEntry> entries;
  for (const Json& item : *json) {
    validator::ValidatorEntry entry;
    entry.info.id = item.value("id", "");
    const auto key = platform::hex_decode(item.value("public_key", ""));
    if (entry.info.id.empty() || !key || key->size() != 32) fail("bad validator entry in " + path);
    entry.info.key_bytes = *key;
    entry.info.endpoint = item.value("endpoint", "");
    entry.info.stake = item.value("stake", std::int64_t{0});
    entry.peer_id = item.value("peer_id", "");
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json vote_event(const consensus::CommitVote& vote, bool own) {
  return {{"event", "vote"}, {"validator", vote.validator_id}, {"height", vote.height},
          {"view", vote.view},  {"hash", platform::hex_encode(vote.block_hash)}, {"own", own}};
}

const platform::cli::ProgramSpec kProgram{
    "validator-test-node",
    "One assembled validator for the peer tests",
    "1.0.0",
    {
        {"identity", "Print the overlay peer id (made on first use)", {}},
        {"run",
         "Run the validator",
         {
             {'\0', "id", "ID", "This validator's id"},
             {'\0', "validators", "FILE", "The validator list (JSON)"},
             {'\0', "listen", "MULTIADDR", "The overlay's listen address"},
             {'\0', "data-dir", "DIR", "Where the block store and the own-vote record go"},
             {'\0', "key-seed", "HEX", "The 32-byte Ed25519 seed of the signing key"},
             {'\0', "bootstrap", "MULTIADDR", "A peer to dial", std::nullopt, true},
             {'\0', "durability", "MODE", "device or page-cache", "device"},
             {'\0', "block-interval-ms", "N", "The leader's least time between blocks", "50"},
             {'\0', "tick-ms", "N", "The liveness round's period", "100"},
             {'\0', "clock-rate", "N", "How many times faster the engine's clock runs", "1"},
             {'\0', "records-per-block", "N", "Session records queued for each block (a load)", "0"},
             {'\0', "print-votes", "yes|no", "Print every vote seen and signed", "no"},
         }},
    }};

std::uint64_t number(const platform::cli::Matches& matches, std::string_view name) {
  const auto text = matches.value(name).value_or("0");
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    fail(std::string(name) + ": not a number: " + text);
  }
}

int run(const platform::cli::Matches& matches) {
  validator::ValidatorSettings settings;
  settings.validator_id = matches.value("id").value_or("");
  const auto validators = matches.value("validators");
  const auto listen = matches.value("listen");
  const auto data_dir = matches.value("data-dir");
  if (settings.validator_id.empty() || !validators || !listen || !data_dir) {
    fail("run needs --id, --validators, --listen and --data-dir");
  }
  settings.validators = read_validators(*validators);
  std::string error;
  auto address = libp2p::Multiaddr::parse(*listen, error);
  if (!address) fail("bad listen address: " + error);
  settings.listen_address = std::move(*address);
  settings.bootstrap_peers = matches.values("bootstrap");
  settings.data_dir = *data_dir;
  if (const auto seed = matches.value("key-seed")) {
    const auto bytes = platform::hex_decode(*seed);
    if (!bytes || bytes->size() != 32) fail("--key-seed takes 32 bytes in hex");
    settings.signing_key =
        platform::Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  }
  const std::string durability = matches.value("durability").value_or("device");
  if (durability != "device" && durability != "page-cache") fail("--durability: device or page-cache");
  settings.durability = durability == "device" ? Durability::device : Durability::page_cache;
  settings.driver.block_interval = std::chrono::milliseconds(number(matches, "block-interval-ms"));
  settings.driver.tick = std::chrono::milliseconds(number(matches, "tick-ms"));
  // A faster engine clock shortens the leader time-out, so that a test sees view changes soon.
  if (const std::uint64_t rate = number(matches, "clock-rate"); rate > 1) {
    const auto origin = std::chrono::steady_clock::now();
    settings.clock.monotonic = [origin, rate] {
      return origin + (std::chrono::steady_clock::now() - origin) * static_cast<std::int64_t>(rate);
    };
  }

  // Log lines go to standard error, as VALIDATOR_LOG filters them (default "info").
  std::vector<std::string> notices;
  const char* filter = std::getenv("VALIDATOR_LOG");
  platform::log::install({platform::log::parse_filter(filter ? filter : "info", notices), false, 2});

  platform::Runtime runtime(2);
  auto opened = validator::ValidatorNode::open(std::move(settings));
  if (!opened) fail(platform::error_report(opened.error()));
  std::shared_ptr<validator::ValidatorNode> node = std::move(*opened);
  const bool print_votes = matches.value("print-votes").value_or("no") == "yes";
  if (print_votes) {
    node->on_vote_seen = [](const consensus::CommitVote& vote) { print(vote_event(vote, false)); };
  }
  node->on_catchup = [](const CatchupOutcome& outcome) {
    print({{"event", "catchup"}, {"from", outcome.start_height}, {"to", outcome.height},
           {"applied", outcome.applied}, {"stop", to_string(outcome.stop)}});
  };
  auto own_votes = node->engine()->subscribe_votes();
  if (print_votes) asio::co_spawn(
      platform::worker_executor(),
      [own_votes = std::move(own_votes)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto vote = co_await own_votes.recv();
          if (vote) {
            print(vote_event(*vote, true));
          } else if (vote.error() != platform::ChannelErrc::lagged) {
            break;
          }
        }
      },
      asio::detached);
  node->start();

  std::vector<std::string> addresses;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (addresses.empty() && std::chrono::steady_clock::now() < deadline) {
    addresses = node->listen_addresses();
    if (addresses.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  print({{"event", "started"}, {"peer_id", node->peer_id()}, {"addrs", addresses},
         {"height", node->engine()->get_current_height()}});

  // A load for the benchmarks: N session records queued whenever the chain has moved and this
  // validator leads the height after the next (a block ahead of its turn), so that every block
  // carries about N.
  const std::uint64_t records = number(matches, "records-per-block");
  if (records > 0) {
    std::thread([node, records] {
      std::uint64_t fed_at = UINT64_MAX;
      for (std::uint64_t serial = 0;; std::this_thread::sleep_for(std::chrono::microseconds(200))) {
        const auto& engine = *node->engine();
        const std::uint64_t height = engine.get_current_height();
        if (height == fed_at) continue;
        const auto leader = engine.eligible_validators().proposer(height + 2, engine.get_current_view());
        if (leader == nullptr || leader->id != engine.validator_id()) continue;
        fed_at = height;
        for (std::uint64_t i = 0; i < records; ++i, ++serial) {
          node->engine()->queue_session_record(test_support::typical_session_record(serial));
        }
      }
    }).detach();
  }

  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto& engine = *node->engine();
    const std::uint64_t height = engine.get_current_height();
    const auto block = engine.get_block(height);
    print({{"event", "state"}, {"height", height}, {"stored", node->stored_height()},
           {"view", engine.get_current_view()},
           {"hash", block ? platform::hex_encode(block->hash()) : ""}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = platform::cli::parse(kProgram, args);
  if (auto* exit = std::get_if<platform::cli::Exit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  const auto& matches = std::get<platform::cli::Matches>(parsed);
  if (matches.command() == "identity") {
    auto identity = load_or_create_identity(std::string(p2p::kIdentityPath));
    if (!identity) fail(identity.error().message + ": " + identity.error().cause);
    print({{"event", "identity"}, {"peer_id", identity->peer_id().to_base58()}});
    return 0;
  }
  return run(matches);
}
