// The overlay built by P2PNetwork::create, against bare swarms of the libp2p layer: start-up,
// mesh maintenance, the mesh check's rules and the driver with its queues.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "../libp2p/swarm_harness.hpp"
#include "../temp_working_directory.hpp"
#include "networking/p2p/p2p.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/wait_until.hpp"

namespace networking::p2p {
namespace {

namespace fs = std::filesystem;
using libp2p::Keypair;
using libp2p::Multiaddr;
using libp2p::PeerId;
using libp2p::testing::BasicEventLog;
using libp2p::testing::run_on;
using libp2p::testing::TestNode;
using sync_protocol::BlockRangeRequest;
using sync_protocol::BlockRangeResponse;
using sync_protocol::StatusResponse;
using namespace std::chrono_literals;

// Dereferences the parse result without checking it, so every text passed in must be a valid
// multiaddress; the error text is discarded.
Multiaddr address(const std::string& text) {
  std::string error;
  return *Multiaddr::parse(text, error);
}

// Waits for `condition` (checked on the overlay's strand) for up to ten seconds.
template <class F>
bool eventually(P2PNetwork& network, F condition) {
  // run_on evaluates the condition on the overlay's executor, so state owned by that strand is
  // read without a race. wait_until retries until the condition holds or ten seconds pass.
  return ::test_support::wait_until([&] { return run_on(network.executor(), condition); }, 10s);
}

// The level and message of every line of the overlay's target.
std::vector<std::string> overlay_lines(const platform::log::CapturedLog& log) {
  // Pairs untimed lines with messages by index, stopping at the shorter list. The level is the
  // first word after the leading spaces, giving entries such as "INFO P2P Network peer id: ...".
  const auto untimed = log.untimed_lines();
  const auto messages = log.messages();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < untimed.size() && i < messages.size(); ++i) {
    std::string_view line = untimed[i];
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    out.push_back(std::string(line.substr(0, line.find(' '))) + " " + messages[i]);
  }
  return out;
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  // Each line adds one when the text is found and zero otherwise.
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// Each test in a working directory of its own: the key file goes to ./validator-data/.
class InTempDir : public ::test_support::TempWorkingDirectory {
 protected:
  // A second working directory, for a second overlay with a key of its own.
  fs::path subdirectory(const std::string& name) {
    // Works whether or not the directory already exists, since create_directory does not throw in
    // that case.
    fs::create_directory(directory_ / name);
    return directory_ / name;
  }
};

// ---- start-up --------------------------------------------------------------------------------

using StartUp = InTempDir;

TEST_F(StartUp, LogsItsLinesAndAdvertisesOnlyAnIpv4Literal) {
  struct Case {
    std::string listen;
    std::vector<std::string> bootstrap;
    std::optional<std::string> external_ip;
    std::vector<std::string> middle;  // the lines between the peer-id line and the last one
    std::vector<std::string> external;
  };
  // Only a plain dotted IPv4 literal becomes an external address, on tcp/9000 whatever the listen
  // port. A hostname, an IPv6 literal, a text with a path, or a leading zero is dropped without a
  // log line. A bootstrap text that does not parse is warned about and skipped. The dns4 address
  // is dialled and then fails as an unsupported address.
  const std::vector<Case> cases = {
      {"/ip4/127.0.0.1/tcp/0", {}, std::nullopt, {}, {}},
      {"/ip4/127.0.0.1/tcp/0",
       {"/ip4/127.0.0.1/tcp/1", "not an address", "/dns4/example.invalid/tcp/4001"},
       std::nullopt,
       {"INFO Dialing bootstrap peer: /ip4/127.0.0.1/tcp/1", "WARN Invalid bootstrap multiaddr: not an address",
        "INFO Dialing bootstrap peer: /dns4/example.invalid/tcp/4001",
        "WARN Failed to dial bootstrap peer /dns4/example.invalid/tcp/4001: "
        "UnsupportedAddress(/dns4/example.invalid/tcp/4001)"},
       {}},
      {"/ip4/0.0.0.0/tcp/4001", {}, "10.0.0.5", {"INFO Added external address: /ip4/10.0.0.5/tcp/9000"},
       {"/ip4/10.0.0.5/tcp/9000"}},
      {"/ip4/127.0.0.1/tcp/0", {}, "validator.example", {}, {}},
      {"/ip4/127.0.0.1/tcp/0", {}, "::1", {}, {}},
      {"/ip4/127.0.0.1/tcp/0", {}, "1.2.3.4/tcp/80", {}, {}},
      {"/ip4/127.0.0.1/tcp/0", {}, "01.2.3.4", {}, {}},
  };
  platform::Runtime runtime(2);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // A fresh directory per case gives each overlay its own key file and peer id.
    fs::current_path(subdirectory("case" + std::to_string(n++)));
    // The log is captured before create, so the start-up lines are included.
    platform::log::CapturedLog log("networking::p2p=trace");
    auto built = P2PNetwork::create(address(c.listen), c.bootstrap, c.external_ip);
    ASSERT_TRUE(built) << built.error().message;
    auto& network = *built->network;
    std::vector<std::string> expected = {"INFO P2P Network peer id: " + network.local_peer_id.to_base58()};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    // The mesh-hardening line always comes last, after any bootstrap or external-address lines.
    expected.push_back("INFO PHASE 2: Mesh hardening enabled - min_peers=5 check_interval=10s");
    EXPECT_EQ(overlay_lines(log), expected);
    std::vector<std::string> external;
    for (const auto& a : run_on(network.executor(), [&] { return network.swarm->external_addresses(); })) {
      external.push_back(a.to_string());
    }
    EXPECT_EQ(external, c.external);
    EXPECT_EQ(network.topic, "validator-network/1.0.0");
    // bootstrap_peers keeps every given text, the unparsable one included.
    EXPECT_EQ(network.bootstrap_peers, c.bootstrap);
    EXPECT_TRUE(network.aux_samples.empty());
  }
}

TEST_F(StartUp, AnUnbindableAddressFailsAfterTheKeyIsMade) {
  platform::Runtime runtime(2);
  auto built = P2PNetwork::create(address("/ip4/192.0.2.1/tcp/4001"), {}, std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().message.find("cannot listen on /ip4/192.0.2.1/tcp/4001"), std::string::npos)
      << built.error().message;
  // The key file exists after the failure, so the key is written before the listen is tried.
  EXPECT_TRUE(fs::exists("validator-data/p2p.key"));
}

TEST_F(StartUp, ARestartKeepsThePeerId) {
  platform::Runtime runtime(2);
  auto first = P2PNetwork::create(address("/ip4/127.0.0.1/tcp/0"), {}, std::nullopt);
  ASSERT_TRUE(first);
  const PeerId id = first->network->local_peer_id;
  // Drops the first overlay before the second is made in the same directory, so the second must
  // load the stored key rather than make a new one.
  first->network.reset();
  auto second = P2PNetwork::create(address("/ip4/127.0.0.1/tcp/0"), {}, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->network->local_peer_id, id);
}

// ---- bare peers --------------------------------------------------------------------------------

libp2p::gossipsub::Config peer_gossip(bool quick) {
  libp2p::gossipsub::Config c;
  // A lazy peer's first heartbeat is an hour away, so it never grafts within a test. A quick
  // peer's first comes after 20 ms and then every 50 ms.
  c.heartbeat_initial_delay = quick ? 20ms : std::chrono::milliseconds(1h);
  c.heartbeat_interval = quick ? 50ms : std::chrono::milliseconds(1h);
  return c;
}

// A swarm with gossipsub and the sync protocol. A quick one grafts the overlay into its mesh
// at once; a lazy one only subscribes.
struct BarePeer {
  // One keypair feeds both gossipsub and the node. gossipsub and sync are handed to the node by
  // address; node is declared last, so it is destroyed before them.
  BarePeer(const boost::asio::any_io_executor& executor, bool quick, Keypair key = Keypair::generate())
      : gossipsub(peer_gossip(quick), key, gossip_log.handler()),
        sync(std::string(kSyncProtocol), make_sync_codec(), libp2p::ProtocolSupport::full, {},
             [this](SyncEvent e) { on_sync(std::move(e)); }),
        node(executor, {}, key, {&gossipsub, &sync}) {}

  const PeerId& id() const { return node.swarm->local_peer_id(); }
  // Records every event under the mutex. A request is answered with the canned answer when one is
  // set, and the result of that send is ignored.
  void on_sync(SyncEvent e) {
    std::lock_guard lock(mutex);
    if (auto* r = std::get_if<SyncBehaviour::RequestReceived>(&e)) {
      requests.push_back(r->request);
      if (answer) {
        (void)r->channel.send(*answer);
      }
      return;
    }
    if (auto* r = std::get_if<SyncBehaviour::ResponseReceived>(&e)) responses.push_back(r->response);
    if (auto* f = std::get_if<libp2p::OutboundFailure>(&e)) failures.push_back(*f);
    changed.notify_all();
  }
  template <class F>
  bool wait(F done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  bool subscribe() {
    // Subscribes on the peer's own strand and reports whether the subscription succeeded.
    return run_on(node.swarm->executor(), [&] { return gossipsub.subscribe(kTopic).has_value(); });
  }
  void dial(const Multiaddr& at) { ASSERT_TRUE(node.swarm->dial(at)); }
  // Sends a sync request to `to` from the peer's own strand, once the peer's side holds the
  // connection too: the overlay reports the peer as soon as its own side is up, and a request
  // sent before the peer's side is would fail for want of a connection.
  bool request(const PeerId& to, SyncMessage message) {
    // Polls every 2 ms. A false result means the peer never saw the connection within ten seconds
    // and nothing was sent.
    const auto deadline = Clock::now() + 10s;
    while (!run_on(node.swarm->executor(), [&] { return node.swarm->is_connected(to); })) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    run_on(node.swarm->executor(), [&] { (void)sync.send_request(to, std::move(message)); });
    return true;
  }
  // Takes the overlay as an explicit peer, so it refuses the overlay's GRAFT with a PRUNE and
  // stays subscribed outside the overlay's mesh.
  void stay_outside(const PeerId& overlay) {
    run_on(node.swarm->executor(), [&] { gossipsub.add_explicit_peer(overlay); });
  }

  BasicEventLog<libp2p::gossipsub::Event> gossip_log;
  libp2p::gossipsub::Gossipsub gossipsub;
  SyncBehaviour sync;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<SyncMessage> answer;  // answers every request with this when set
  std::vector<SyncMessage> requests;
  std::vector<SyncMessage> responses;
  std::vector<libp2p::OutboundFailure> failures;
  TestNode node;
};

// An overlay listening on loopback, with its queues.
struct Overlay {
  explicit Overlay(std::vector<std::string> bootstrap = {}) {
    // The overlay listens on tcp/0, so its real port is known only once the swarm reports a listen
    // address.
    auto made = P2PNetwork::create(address("/ip4/127.0.0.1/tcp/0"), std::move(bootstrap), std::nullopt);
    EXPECT_TRUE(made) << made.error().message;
    built.emplace(std::move(*made));
    network = built->network.get();
    EXPECT_TRUE(eventually(*network, [&] { return !network->swarm->listen_addresses().empty(); }));
    // Appending the overlay's peer id lets a BarePeer dial this address directly.
    at = run_on(network->executor(), [&] { return network->swarm->listen_addresses().front(); })
             .with_peer_id(network->local_peer_id);
  }
  template <class F>
  auto on_strand(F f) {
    return run_on(network->executor(), std::move(f));
  }
  // built still holds the command sender and event receiver until Running takes them.
  std::optional<NewNetwork> built;
  // The pointer stays valid after Running moves the owning pointer into the driver, because the
  // object it points to is not moved.
  P2PNetwork* network = nullptr;
  Multiaddr at;
};

// Runs `f` on the runtime's workers and waits for it. A worker that does not come back within
// ten seconds is stuck for good, and so would the runtime's destructor be: the test program
// ends there.
template <class F>
void on_worker(F f) {
  // The task is held through a shared_ptr so the posted handler can be copied. get rethrows any
  // exception thrown by f.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
  auto done = task->get_future();
  boost::asio::post(platform::worker_executor(), [task] { (*task)(); });
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the worker did not come back";
    // Flushes stdout so the failure report is written before _Exit skips all destructors.
    std::fflush(stdout);
    std::_Exit(1);
  }
  done.get();
}

// With one worker, a network dropped on it is dropped on the thread its swarm needs to stop:
// after a create that failed, and built, with a peer connected, but never run. The drop
// returns at once and the swarm stops after it: the peer sees the connection end.
TEST_F(StartUp, ADropOnTheOnlyWorkerDoesNotWaitForItself) {
  // A single worker, so a drop run on it cannot hand the swarm's shutdown to another worker.
  platform::Runtime runtime(1);
  on_worker([] { EXPECT_FALSE(P2PNetwork::create(address("/ip4/192.0.2.1/tcp/4001"), {}, std::nullopt)); });

  std::optional<Overlay> overlay(std::in_place);
  BarePeer peer(runtime.executor(), false);
  peer.dial(overlay->at);
  const PeerId id = overlay->network->local_peer_id;
  // Asks the peer's own strand whether it still holds a connection to the overlay.
  const auto connected = [&] { return run_on(peer.node.swarm->executor(), [&] { return peer.node.swarm->is_connected(id); }); };
  ASSERT_TRUE(eventually(*overlay->network, [&] { return overlay->network->connected_peers.size() == 1; }));
  // A weak_ptr shows when the swarm object is finally destroyed, after the overlay that held it is
  // gone.
  std::weak_ptr<libp2p::Swarm> swarm = overlay->network->swarm;
  on_worker([&] { overlay.reset(); });

  const auto deadline = Clock::now() + 10s;
  while ((!swarm.expired() || connected()) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(swarm.expired());
  EXPECT_FALSE(connected());
}

// ---- mesh maintenance ------------------------------------------------------------------------

using MeshMaintenance = InTempDir;

TEST_F(MeshMaintenance, ARepairWithoutPeersLogsEachStepAndRepairsAreNumbered) {
  platform::Runtime runtime(2);
  Overlay overlay;
  // Captured after the overlay is built, so only the repair's lines are compared.
  platform::log::CapturedLog log("networking::p2p=trace");
  overlay.on_strand([&] { overlay.network->repair_gossipsub_mesh(); });
  const std::vector<std::string> first = {
      "WARN REPAIR_TRIGGER #1: Re-adding 0 peers as explicit gossipsub peers (attempt 1)",
      "INFO REPAIR_TRIGGER: Re-subscribed to topic after unsub",
      "WARN REPAIR_TRIGGER: Failed to publish heartbeat: no peers to send to (expected if no mesh)",
      "INFO REPAIR_TRIGGER #1: Complete - 0 explicit peers added",
  };
  EXPECT_EQ(overlay_lines(log), first);
  // With repair_attempts set to 4, the log shows attempt 5 while the repair number still comes
  // from repair_count; the repair itself leaves repair_attempts unchanged.
  overlay.on_strand([&] {
    overlay.network->repair_attempts = 4;
    overlay.network->repair_gossipsub_mesh();
  });
  const auto lines = overlay_lines(log);
  // Two repairs of four lines each.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "WARN REPAIR_TRIGGER #2: Re-adding 0 peers as explicit gossipsub peers (attempt 5)");
  EXPECT_EQ(lines[7], "INFO REPAIR_TRIGGER #2: Complete - 0 explicit peers added");
  EXPECT_EQ(overlay.network->repair_count, 2u);
  EXPECT_EQ(overlay.network->repair_attempts, 4u);  // only read here
}

TEST_F(MeshMaintenance, ARepairMakesPeersExplicitAndAnnouncesItself) {
  platform::Runtime runtime(2);
  Overlay overlay;
  // Quick peers graft the overlay into their mesh, so the wait below sees a mesh of two.
  BarePeer a(runtime.executor(), true), b(runtime.executor(), true);
  for (BarePeer* p : {&a, &b}) {
    ASSERT_TRUE(p->subscribe());
    p->dial(overlay.at);
  }
  ASSERT_TRUE(eventually(*overlay.network, [&] { return overlay.network->behaviour->gossipsub.mesh_peers(kTopic).size() == 2; }));
  platform::log::CapturedLog log("networking::p2p=trace");
  overlay.on_strand([&] { overlay.network->repair_gossipsub_mesh(); });
  const auto lines = overlay_lines(log);
  EXPECT_EQ(count_containing(lines, "INFO REPAIR_TRIGGER: Published heartbeat message after repair"), 1u);
  EXPECT_EQ(count_containing(lines, "Complete - 2 explicit peers added"), 1u);
  EXPECT_EQ(overlay.on_strand([&] { return overlay.network->behaviour->gossipsub.explicit_peers().size(); }), 2u);
  // The repair publishes this text to the topic, and each subscribed peer receives it with the
  // overlay as author.
  const std::string announcement = "mesh_repair:" + overlay.network->local_peer_id.to_base58();
  for (BarePeer* p : {&a, &b}) {
    const auto m = p->gossip_log.wait_for<libp2p::gossipsub::MessageEvent>(
        [&](const auto& e) { return std::string(e.data.begin(), e.data.end()) == announcement; });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->author, overlay.network->local_peer_id);
  }
}

TEST_F(MeshMaintenance, ARefreshReaddsConnectedPeersAndLogsTheMesh) {
  platform::Runtime runtime(2);
  Overlay overlay;
  {
    // With no connected peers, a refresh logs nothing.
    platform::log::CapturedLog quiet("networking::p2p=trace");
    overlay.on_strand([&] { overlay.network->refresh_explicit_peers(); });
    EXPECT_TRUE(overlay_lines(quiet).empty());
  }

  // c is lazy and never subscribes, so it counts as connected but never joins the mesh.
  BarePeer a(runtime.executor(), true), b(runtime.executor(), true), c(runtime.executor(), false);
  ASSERT_TRUE(a.subscribe());
  ASSERT_TRUE(b.subscribe());
  for (BarePeer* p : {&a, &b, &c}) p->dial(overlay.at);
  ASSERT_TRUE(eventually(*overlay.network, [&] {
    return overlay.network->connected_peers.size() == 3 &&
           overlay.network->behaviour->gossipsub.mesh_peers(kTopic).size() == 2;
  }));
  platform::log::CapturedLog log("networking::p2p=trace");
  overlay.on_strand([&] { overlay.network->refresh_explicit_peers(); });
  // The line counts all three connected peers but a mesh of two, and all three become explicit
  // peers.
  EXPECT_EQ(overlay_lines(log),
            std::vector<std::string>{"DEBUG PEER_REFRESH: Re-adding 3 connected peers as explicit (mesh=2)"});
  auto explicit_peers = overlay.on_strand([&] { return overlay.network->behaviour->gossipsub.explicit_peers(); });
  // Sorted because the order of explicit peers is not fixed.
  std::sort(explicit_peers.begin(), explicit_peers.end());
  std::vector<PeerId> all = {a.id(), b.id(), c.id()};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(explicit_peers, all);
}

TEST(ExtractPeerId, TakesTheFirstPeerComponent) {
  const PeerId first = Keypair::generate().peer_id();
  const PeerId second = Keypair::generate().peer_id();
  struct Case {
    std::string text;
    std::optional<PeerId> expected;
  };
  // The first /p2p component wins even when another follows it, and an address without one gives
  // nullopt.
  const std::vector<Case> cases = {
      {"/ip4/127.0.0.1/tcp/4001", std::nullopt},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + first.to_base58(), first},
      {"/p2p/" + first.to_base58() + "/p2p/" + second.to_base58(), first},
  };
  for (const Case& c : cases) EXPECT_EQ(P2PNetwork::extract_peer_id(address(c.text)), c.expected) << c.text;
}

// ---- the mesh check ---------------------------------------------------------------------------

using MeshCheck = InTempDir;

TEST_F(MeshCheck, FollowsItsRules) {
  struct Case {
    std::string name;
    std::size_t mesh_peers;      // quick peers, which graft the overlay
    std::size_t outside_peers;   // subscribed, outside the mesh
    std::uint64_t attempts_before;
    std::chrono::seconds since_start;
    std::uint64_t repairs;       // repair_count after
    std::uint64_t attempts_after;
    bool nuclear;
    bool redial;
  };
  // With nobody subscribed, no repair runs, and a redial happens at 31 s but not at 5 s. When
  // every subscribed peer is reached, attempts return to zero even with fewer than five peers. A
  // subscribed peer outside the mesh triggers a repair and counts an attempt. With two prior
  // attempts, the check goes nuclear, redials and resets attempts, leaving repair_count at 2.
  const std::vector<Case> cases = {
      {"alone, redial due", 0, 0, 2, 31s, 0, 0, false, true},
      {"alone, redial not due", 0, 0, 0, 5s, 0, 0, false, false},
      {"all reached but too few", 2, 0, 1, 5s, 0, 0, false, false},
      {"healthy", 5, 0, 2, 5s, 0, 0, false, false},
      {"a peer outside the mesh", 1, 1, 0, 5s, 1, 1, false, false},
      {"third failed repair", 1, 1, 2, 5s, 2, 0, true, true},
  };
  platform::Runtime runtime(3);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(subdirectory("case" + std::to_string(n++)));
    // One bootstrap address, so a redial reports dialling exactly one peer.
    Overlay overlay({"/ip4/127.0.0.1/tcp/1"});
    std::vector<std::unique_ptr<BarePeer>> peers;
    for (std::size_t i = 0; i < c.mesh_peers + c.outside_peers; ++i) {
      peers.push_back(std::make_unique<BarePeer>(runtime.executor(), true));
      // Outside peers make the overlay explicit before subscribing and dialling, so they never
      // join its mesh.
      if (i >= c.mesh_peers) peers.back()->stay_outside(overlay.network->local_peer_id);
      ASSERT_TRUE(peers.back()->subscribe());
      peers.back()->dial(overlay.at);
    }
    auto& network = *overlay.network;
    // Waits until every subscription and graft has settled, so the check sees the state the case
    // describes.
    ASSERT_TRUE(eventually(network, [&] {
      return network.behaviour->gossipsub.subscribed_peers(kTopic).size() == peers.size() &&
             network.behaviour->gossipsub.mesh_peers(kTopic).size() == c.mesh_peers;
    }));
    platform::log::CapturedLog log("networking::p2p=trace");
    overlay.on_strand([&] {
      network.repair_attempts = c.attempts_before;
      // Passes a time since_start after aux_time_4, so the redial rule is tested without real
      // waiting.
      network.check_mesh_health(network.aux_time_4 + c.since_start);
    });
    const auto lines = overlay_lines(log);
    EXPECT_EQ(network.repair_count, c.repairs);
    EXPECT_EQ(network.repair_attempts, c.attempts_after);
    EXPECT_EQ(count_containing(lines, "NUCLEAR_REPAIR: 3 repairs did not restore the mesh"), c.nuclear ? 1u : 0u);
    EXPECT_EQ(count_containing(lines, "REDIAL: dialing 1 bootstrap peers"), c.redial ? 1u : 0u);
    // A fresh overlay per case holds exactly one sample after one check.
    ASSERT_EQ(network.aux_samples.size(), 1u);
    EXPECT_EQ(network.aux_samples.back(), c.mesh_peers);
    // explicit=0 even in the repair cases, so the health line is logged before any repair runs.
    EXPECT_EQ(count_containing(lines, fmt::format("MESH_HEALTH: {} peers reached (mesh={}, explicit=0, connected={})",
                                                  c.mesh_peers, c.mesh_peers, peers.size())),
              1u);
  }
}

TEST_F(MeshCheck, ExplicitPeersCountAsReachedSoOneRepairIsEnough) {
  platform::Runtime runtime(2);
  Overlay overlay;
  BarePeer lazy(runtime.executor(), false);
  lazy.stay_outside(overlay.network->local_peer_id);
  ASSERT_TRUE(lazy.subscribe());
  lazy.dial(overlay.at);
  auto& network = *overlay.network;
  ASSERT_TRUE(eventually(network, [&] {
    return network.behaviour->gossipsub.subscribed_peers(kTopic).size() == 1 &&
           network.behaviour->gossipsub.mesh_peers(kTopic).empty();
  }));
  platform::log::CapturedLog log("networking::p2p=trace");
  // The first check repairs and makes the lazy peer explicit. The next three count it as reached
  // through explicit=1, so no further repair runs and attempts return to zero.
  for (int i = 0; i < 4; ++i) overlay.on_strand([&] { network.check_mesh_health(); });
  EXPECT_EQ(network.repair_count, 1u);
  EXPECT_EQ(network.repair_attempts, 0u);
  EXPECT_EQ(count_containing(overlay_lines(log), "MESH_HEALTH: 1 peers reached (mesh=0, explicit=1, connected=1)"), 3u);
  // Samples record peers reached, not mesh size: 0 before the repair, then 1.
  EXPECT_EQ(network.aux_samples, (std::deque<std::uint64_t>{0, 1, 1, 1}));
  for (int i = 0; i < 4; ++i) overlay.on_strand([&] { network.check_mesh_health(); });
  // After eight checks the deque holds exactly kAuxSamples entries, so the samples are bounded.
  EXPECT_EQ(network.aux_samples.size(), kAuxSamples);
}

// ---- the driver -------------------------------------------------------------------------------

using Driver = InTempDir;

// Runs the overlay's driver; dropping the command sender ends it.
struct Running {
  explicit Running(Overlay& overlay, std::chrono::milliseconds interval = 10s)
      : commands(std::move(overlay.built->command_sender)), events(std::move(overlay.built->event_receiver)) {
    // Moves the network's owning pointer into run on a worker. The future is ready once run
    // returns, which stop waits for.
    done = boost::asio::co_spawn(platform::worker_executor(),
                                 P2PNetwork::run(std::move(overlay.built->network), interval),
                                 boost::asio::use_future);
  }
  void send(NetworkCommand command) {
    // The channel send is awaitable, so it runs as a coroutine on a worker, and the test thread
    // blocks for its result.
    ASSERT_TRUE(run_sync([&]() -> boost::asio::awaitable<bool> { co_return co_await commands->send(std::move(command)); }));
  }
  template <class F>
  bool run_sync(F f) {
    // Blocks the calling thread on the future, so it must be called from the test thread and never
    // from a worker.
    return boost::asio::co_spawn(platform::worker_executor(), f(), boost::asio::use_future).get();
  }
  // The next event satisfying `match`, skipping the others.
  template <class E>
  std::optional<E> next(std::function<bool(const E&)> match = {}) {
    // Polls every 2 ms for up to ten seconds. Events that do not match are consumed and lost.
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto got = events.try_recv();
      if (!got) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (auto* e = std::get_if<E>(&got->value); e && (!match || match(*e))) return std::move(*e);
    }
    return std::nullopt;
  }
  void stop() {
    // Dropping the only sender closes the command channel, which ends the driver.
    commands.reset();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  }
  ~Running() {
    // Skips the stop when a test has already called it.
    if (commands) stop();
  }
  std::optional<platform::ChannelSender<NetworkCommand>> commands;
  platform::ChannelReceiver<NetworkEvent> events;
  std::future<void> done;
};

TEST_F(Driver, CarriesSyncBothWays) {
  platform::Runtime runtime(3);
  Overlay overlay;
  const PeerId us = overlay.network->local_peer_id;
  BarePeer peer(runtime.executor(), true);
  // Every request the peer receives is answered with this range response.
  peer.answer = SyncMessage{BlockRangeResponse{1, 50, {}, false}};
  Running running(overlay);
  peer.dial(overlay.at);
  ASSERT_TRUE(running.next<NetworkEvent::PeerConnected>());

  // The peer receives a request for blocks 1 to 50, not up to 1000.
  running.send(NetworkCommand::RequestBlocks{peer.id(), 1, 1000});
  const auto range = running.next<NetworkEvent::SyncBlockRangeResponse>();
  ASSERT_TRUE(range);
  EXPECT_EQ(range->peer, peer.id());
  {
    std::lock_guard lock(peer.mutex);
    ASSERT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(peer.requests[0], SyncMessage{BlockRangeRequest(1, 50)});
  }

  ASSERT_TRUE(peer.request(us, SyncMessage{SyncMessage::GetStatus{}}));
  auto request = running.next<NetworkEvent::SyncRequest>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request, SyncMessage{SyncMessage::GetStatus{}});
  const SyncMessage status{StatusResponse{7, {1, 2}, {3}, us.to_base58()}};
  // The channel is moved into the command, so the driver sends the answer back on the peer's own
  // request.
  running.send(NetworkCommand::SendSyncResponse{std::move(request->channel), status});
  ASSERT_TRUE(peer.wait([&] { return !peer.responses.empty(); }));
  EXPECT_EQ(peer.responses[0], status);
}

TEST_F(Driver, AnAnswerTooLargeToSendResetsTheStream) {
  platform::Runtime runtime(3);
  Overlay overlay;
  const PeerId us = overlay.network->local_peer_id;
  BarePeer peer(runtime.executor(), true);
  Running running(overlay);
  peer.dial(overlay.at);
  ASSERT_TRUE(running.next<NetworkEvent::PeerConnected>());
  ASSERT_TRUE(peer.request(us, SyncMessage{BlockRangeRequest(1, 1)}));
  auto request = running.next<NetworkEvent::SyncRequest>();
  ASSERT_TRUE(request);
  BlockRangeResponse huge{1, 1, {}, false};
  // The payload alone is kMaxSyncResponseBytes long, so the encoded response must exceed the
  // limit.
  huge.blocks.push_back(networking::BlockMessage{1, std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(kMaxSyncResponseBytes), "p"});
  platform::log::CapturedLog log("networking::p2p=warn");
  const auto sent_at = Clock::now();
  running.send(NetworkCommand::SendSyncResponse{std::move(request->channel), SyncMessage{std::move(huge)}});
  ASSERT_TRUE(peer.wait([&] { return !peer.failures.empty(); }));
  EXPECT_LT(Clock::now() - sent_at, 5s);  // not the 30 s request limit
  EXPECT_EQ(peer.failures[0].kind, libp2p::OutboundFailureKind::io);
  // The warning names the byte limit the response exceeded.
  EXPECT_TRUE(log.wait_for_message("exceeds the limit of 16777216 bytes", 5s));
}

TEST_F(Driver, AFullEventQueueDropsAndCountsWhileCommandsStillRun) {
  platform::Runtime runtime(3);
  Overlay overlay;
  P2PNetwork& network = *overlay.network;
  const PeerId us = network.local_peer_id;
  BarePeer peer(runtime.executor(), true);
  peer.answer = SyncMessage{StatusResponse{1, {}, {}, "x"}};
  Running running(overlay, std::chrono::hours(1));  // the test calls the check itself
  // Fill the event queue with connection reports of made-up peers.
  std::vector<PeerId> fake;
  // Ten more than the queue holds, so exactly ten reports must be dropped.
  for (std::size_t i = 0; i < kEventQueueCapacity + 10; ++i) fake.push_back(Keypair::generate().peer_id());
  run_on(network.executor(), [&] {
    for (const PeerId& p : fake) {
      // Feeds made-up connection events straight into the handler on the strand, each queuing one
      // event.
      network.handle_swarm_event(libp2p::ConnectionEstablished{p, 1, {}, 1});
    }
  });
  EXPECT_EQ(run_on(network.executor(), [&] { return network.dropped_events; }), 10u);

  peer.dial(overlay.at);
  // A request that finds the queue full is refused at once.
  ASSERT_TRUE(eventually(network, [&] { return network.connected_peers.contains(peer.id()); }));
  ASSERT_TRUE(peer.request(us, SyncMessage{SyncMessage::GetStatus{}}));
  ASSERT_TRUE(peer.wait([&] { return !peer.failures.empty(); }, 5s));
  // Commands still run.
  running.send(NetworkCommand::RequestStatus{peer.id()});
  ASSERT_TRUE(peer.wait([&] { return !peer.requests.empty(); }));
  // Dropped: the fakes beyond the queue, the peer's connection, its request and its answer.
  ASSERT_TRUE(eventually(network, [&] { return network.dropped_events == 13; }));

  platform::log::CapturedLog log("networking::p2p=warn");
  // Two checks in a row produce a single warning carrying the running total.
  run_on(network.executor(), [&] { network.check_mesh_health(); });
  run_on(network.executor(), [&] { network.check_mesh_health(); });
  const auto dropped = run_on(network.executor(), [&] { return network.dropped_events; });
  EXPECT_EQ(dropped, 13u);
  EXPECT_EQ(count_containing(overlay_lines(log), fmt::format("WARN Event queue full, dropped {} events", dropped)), 1u);
  EXPECT_EQ(count_containing(overlay_lines(log), "Event queue full"), 1u);
  // The owner catches up: every queued event is there.
  std::size_t drained = 0;
  while (running.events.try_recv()) ++drained;
  EXPECT_EQ(drained, kEventQueueCapacity);
}

TEST_F(Driver, GossipBetweenTwoOverlaysCarriesTheAuthor) {
  platform::Runtime runtime(3);
  // Separate directories give the two overlays different keys, and b bootstraps to a.
  fs::current_path(subdirectory("a"));
  Overlay a;
  fs::current_path(subdirectory("b"));
  Overlay b({a.at.to_string()});
  const PeerId a_id = a.network->local_peer_id;
  const PeerId b_id = b.network->local_peer_id;
  Running ra(a), rb(b);
  ASSERT_TRUE(ra.next<NetworkEvent::PeerConnected>([&](const auto& e) { return e.peer == b_id; }));
  ASSERT_TRUE(rb.next<NetworkEvent::PeerConnected>([&](const auto& e) { return e.peer == a_id; }));
  // Until a heartbeat forms the mesh, flood publishing reaches the subscribed peer.
  std::optional<NetworkEvent::Message> got;
  for (int i = 0; i < 200 && !got; ++i) {
    // The last byte changes each round, so each publish carries a different payload. Each round
    // waits up to ten seconds for a message.
    ra.send(NetworkCommand::Broadcast{{'h', 'i', static_cast<std::uint8_t>(i)}});
    got = rb.next<NetworkEvent::Message>();
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, a_id);
  // b looks up a key that nobody has stored, and the result arrives with the key but no value.
  ra.send(NetworkCommand::PutDHT{"k", {1, 2}});
  rb.send(NetworkCommand::GetDHT{"missing"});
  const auto missing = rb.next<NetworkEvent::DHTResult>();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->key, "missing");
  EXPECT_FALSE(missing->value);
}

}  // namespace
}  // namespace networking::p2p
