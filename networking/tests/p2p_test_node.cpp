// One overlay node driven over JSON lines, for the peer tests: commands on standard input,
// events on standard output, one object per line. Run it in a working directory of its own:
// the key file goes to ./validator-data/p2p.key.
//
//   p2p-test-node <listen multiaddr> [bootstrap multiaddr ...]
//   -> {"event":"started","peer_id":"...","addrs":["..."]}
//
// Commands:
//   {"cmd":"dial","addr":"..."}
//   {"cmd":"broadcast","data":"<hex>"}
//   {"cmd":"put","key":"...","value":"<hex>"}        {"cmd":"get","key":"..."}
//   {"cmd":"status","peer":"..."}                    {"cmd":"blocks","peer":"...","from":F,"to":T}
//   {"cmd":"respond","request":N,"height":H}         answers request N with our status at H
//   {"cmd":"respond","request":N,"from":F,"count":C} answers with C test blocks from height F
//   {"cmd":"encode_blocks","from":F,"count":C}       -> encoded: that BlockRange's record in hex
//   {"cmd":"stats"}                                  -> stats
// Events: peer_connected, peer_disconnected, message (source, data), dht (key, found, value),
// status_response (peer, height, peer_id), block_range_response (peer, from, to, count,
// hashes_match: every block decodes and its Block::hash is its block_hash), sync_request
// (request N, peer, debug).
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "block_fixture.hpp"
#include "libp2p/swarm_harness.hpp"
#include "networking/p2p/p2p.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text_codec.hpp"

namespace {

namespace asio = boost::asio;
using namespace networking;
using namespace networking::p2p;
using platform::Json;

std::mutex output_mutex;

void print(const Json& event) {
  std::lock_guard lock(output_mutex);
  std::cout << event.dump() << std::endl;
}

std::string hex(platform::ByteView bytes) { return platform::hex_encode(bytes); }

sync_protocol::BlockRangeResponse test_blocks(std::uint64_t from, std::uint64_t count, const std::string& proposer) {
  sync_protocol::BlockRangeResponse range{from, from + (count == 0 ? 0 : count - 1), {}, false};
  for (std::uint64_t h = from; h < from + count; ++h) {
    range.blocks.push_back(BlockMessage::from_block(test_support::block_at(h), proposer));
  }
  return range;
}

struct Node {
  std::mutex mutex;
  std::map<std::uint64_t, SyncChannel> channels;
  std::uint64_t next_request = 1;
  std::string peer_id;
  std::optional<platform::ChannelSender<NetworkCommand>> commands;
  P2PNetwork* network = nullptr;
};

void print_event(Node& node, NetworkEvent event) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NetworkEvent::PeerConnected>) {
          print({{"event", "peer_connected"}, {"peer", e.peer.to_base58()}});
        } else if constexpr (std::is_same_v<T, NetworkEvent::PeerDisconnected>) {
          print({{"event", "peer_disconnected"}, {"peer", e.peer.to_base58()}});
        } else if constexpr (std::is_same_v<T, NetworkEvent::Message>) {
          print({{"event", "message"}, {"source", e.source.to_base58()}, {"data", hex(e.data)}});
        } else if constexpr (std::is_same_v<T, NetworkEvent::DHTResult>) {
          print({{"event", "dht"}, {"key", e.key}, {"found", e.value.has_value()},
                 {"value", e.value ? hex(*e.value) : ""}});
        } else if constexpr (std::is_same_v<T, NetworkEvent::SyncStatusResponse>) {
          print({{"event", "status_response"}, {"peer", e.peer.to_base58()}, {"height", e.response.height},
                 {"peer_id", e.response.peer_id}});
        } else if constexpr (std::is_same_v<T, NetworkEvent::SyncBlockRangeResponse>) {
          bool match = true;
          for (const auto& block : e.response.blocks) {
            const auto decoded = block.to_block();
            if (!decoded) {
              match = false;
              continue;
            }
            const auto hash = decoded->hash();
            match = match && std::equal(hash.begin(), hash.end(), block.block_hash.begin(), block.block_hash.end());
          }
          print({{"event", "block_range_response"}, {"peer", e.peer.to_base58()}, {"from", e.response.from_height},
                 {"to", e.response.to_height}, {"count", e.response.blocks.size()}, {"hashes_match", match}});
        } else if constexpr (std::is_same_v<T, NetworkEvent::SyncRequest>) {
          std::uint64_t n;
          {
            std::lock_guard lock(node.mutex);
            n = node.next_request++;
            node.channels.emplace(n, std::move(e.channel));
          }
          print({{"event", "sync_request"}, {"request", n}, {"peer", e.peer.to_base58()},
                 {"debug", sync_protocol::debug_string(e.request)}});
        }
      },
      event.value);
}

std::optional<libp2p::PeerId> peer_of(const Json& command) {
  std::string error;
  return libp2p::PeerId::parse(command.value("peer", ""), error);
}

std::vector<std::uint8_t> bytes_of(const Json& command, const char* key) {
  return platform::hex_decode(command.value(key, "")).value_or(std::vector<std::uint8_t>{});
}

// The command a line asks for, or nothing (after printing why) for one handled here.
std::optional<NetworkCommand> command_of(Node& node, const Json& c) {
  const std::string cmd = c.value("cmd", "");
  std::string error;
  if (cmd == "dial") {
    auto address = libp2p::Multiaddr::parse(c.value("addr", ""), error);
    if (address) return NetworkCommand::Dial{std::move(*address)};
  } else if (cmd == "broadcast") {
    return NetworkCommand::Broadcast{bytes_of(c, "data")};
  } else if (cmd == "put") {
    return NetworkCommand::PutDHT{c.value("key", ""), bytes_of(c, "value")};
  } else if (cmd == "get") {
    return NetworkCommand::GetDHT{c.value("key", "")};
  } else if (cmd == "status") {
    if (auto peer = peer_of(c)) return NetworkCommand::RequestStatus{*peer};
    error = "bad peer";
  } else if (cmd == "blocks") {
    if (auto peer = peer_of(c)) {
      return NetworkCommand::RequestBlocks{*peer, c.value("from", std::uint64_t{0}), c.value("to", std::uint64_t{0})};
    }
    error = "bad peer";
  } else if (cmd == "respond") {
    std::optional<SyncChannel> channel;
    {
      std::lock_guard lock(node.mutex);
      if (auto it = node.channels.find(c.value("request", std::uint64_t{0})); it != node.channels.end()) {
        channel.emplace(std::move(it->second));
        node.channels.erase(it);
      }
    }
    if (!channel) {
      error = "no such request";
    } else if (c.contains("height")) {
      sync_protocol::StatusResponse status{c.value("height", std::uint64_t{0}), std::vector<std::uint8_t>(32, 1),
                                           std::vector<std::uint8_t>(32, 2), node.peer_id};
      return NetworkCommand::SendSyncResponse{std::move(*channel), SyncMessage{std::move(status)}};
    } else {
      return NetworkCommand::SendSyncResponse{
          std::move(*channel),
          SyncMessage{test_blocks(c.value("from", std::uint64_t{1}), c.value("count", std::uint64_t{0}), node.peer_id)}};
    }
  } else if (cmd == "encode_blocks") {
    const SyncMessage message{
        test_blocks(c.value("from", std::uint64_t{1}), c.value("count", std::uint64_t{0}), node.peer_id)};
    const auto bytes = sync_protocol::codec::encode(message);
    print({{"event", "encoded"}, {"data", bytes ? hex(**bytes) : ""}});
    return std::nullopt;
  } else if (cmd == "stats") {
    const auto stats = libp2p::testing::run_on(node.network->executor(), [&] { return node.network->stats(); });
    print({{"event", "stats"}, {"connected_peers", stats.connected_peers}, {"mesh_peers", stats.mesh_peers},
           {"explicit_peers", stats.explicit_peers}, {"repair_count", stats.repair_count},
           {"dropped_events", stats.dropped_events}});
    return std::nullopt;
  } else {
    error = "unknown command";
  }
  print({{"event", "error"}, {"cmd", cmd}, {"error", error}});
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: p2p-test-node <listen multiaddr> [bootstrap multiaddr ...]\n");
    return 2;
  }
  platform::Runtime runtime(2);
  std::string error;
  const auto listen = libp2p::Multiaddr::parse(argv[1], error);
  if (!listen) {
    std::fprintf(stderr, "bad listen address: %s\n", error.c_str());
    return 2;
  }
  std::vector<std::string> bootstrap(argv + 2, argv + argc);
  auto built = P2PNetwork::create(*listen, bootstrap, std::nullopt);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return 1;
  }
  Node node;
  node.network = built->network.get();
  node.peer_id = node.network->local_peer_id.to_base58();
  node.commands.emplace(std::move(built->command_sender));
  auto events = std::move(built->event_receiver);

  std::vector<std::string> addresses;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (addresses.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& a : libp2p::testing::run_on(node.network->executor(),
                                                 [&] { return node.network->swarm->listen_addresses(); })) {
      addresses.push_back(a.with_peer_id(node.network->local_peer_id).to_string());
    }
    if (addresses.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  print({{"event", "started"}, {"peer_id", node.peer_id}, {"addrs", addresses}});

  auto executor = platform::worker_executor();
  auto ran = asio::co_spawn(executor, P2PNetwork::run(std::move(built->network)), asio::use_future);
  auto printed = asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto event = co_await events.recv();
          if (!event) break;
          print_event(node, std::move(*event));
        }
      },
      asio::use_future);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto json = platform::parse_json(line);
    if (!json || !json->is_object()) {
      print({{"event", "error"}, {"error", "not a JSON object"}});
      continue;
    }
    if (json->value("cmd", "") == "stop") break;
    auto command = command_of(node, *json);
    if (!command) continue;
    auto& sender = *node.commands;
    asio::co_spawn(executor, sender.send(std::move(*command)), asio::use_future).get();
  }
  node.commands.reset();
  ran.get();
  printed.get();
  return 0;
}
