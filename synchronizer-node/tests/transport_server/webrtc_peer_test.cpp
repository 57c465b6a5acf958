#include "synchronizer_node/transport_server/webrtc_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime.hpp"
#include "webrtc_test_support.hpp"

namespace synchronizer_node::transport_server {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

class WebRtcPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_.emplace();
    if (const auto& why = network_->failure()) GTEST_SKIP() << *why;
    runtime_.emplace(1);  // its threads start in the test network too
  }

  // Builds one peer connection and, when given an offer, answers it; keeps the connection
  // when asked. Returns the creation failure, if any.
  std::optional<std::string> open(WebRtcPeers& peers, std::optional<std::string_view> offer,
                                  bool keep) {
    return runtime_->block_on([&]() -> boost::asio::awaitable<std::optional<std::string>> {
      auto created = co_await peers.create_peer_connection();
      if (auto* why = std::get_if<std::string>(&created)) co_return *why;
      PeerConnection& peer = std::get<PeerConnection>(created);
      if (offer) {
        auto description = SessionDescription::offer(*offer);
        EXPECT_EQ(co_await peer.set_remote_description(std::get<SessionDescription>(description)),
                  std::nullopt);
        auto answer = co_await peer.create_answer();
        EXPECT_EQ(co_await peer.set_local_description(std::get<SessionDescription>(answer)),
                  std::nullopt);
      }
      if (keep) peer.keep();
      co_return std::nullopt;
    }());
  }

  std::optional<test::PrivateNetwork> network_;  // left after the runtime's threads end
  std::optional<platform::Runtime> runtime_;
};

TEST_F(WebRtcPeersTest, AHandleDroppedWithoutKeepReleasesItsConnection) {
  WebRtcPeers peers;
  ASSERT_EQ(open(peers, test::kAiortcOffer, /*keep=*/false), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return peers.live_count() == 0; }, 5s));
}

TEST_F(WebRtcPeersTest, RefusesAConnectionBeyondItsLimit) {
  WebRtcPeers peers({.max_live = 2, .lifetime = 60s});
  ASSERT_EQ(open(peers, std::nullopt, /*keep=*/true), std::nullopt);
  ASSERT_EQ(open(peers, std::nullopt, /*keep=*/true), std::nullopt);
  EXPECT_EQ(peers.live_count(), 2u);
  EXPECT_EQ(open(peers, std::nullopt, /*keep=*/true), "too many live peer connections");
}

TEST_F(WebRtcPeersTest, AKeptConnectionIsReleasedWhenItsLifetimeEnds) {
  // No offer: answering the first one in a process can take longer than this lifetime.
  WebRtcPeers peers({.max_live = 1, .lifetime = 200ms});
  ASSERT_EQ(open(peers, std::nullopt, /*keep=*/true), std::nullopt);
  EXPECT_EQ(peers.live_count(), 1u);
  ASSERT_TRUE(wait_until([&] { return peers.live_count() == 0; }, 5s));
  // The freed place takes a new connection.
  EXPECT_EQ(open(peers, std::nullopt, /*keep=*/true), std::nullopt);
}

TEST_F(WebRtcPeersTest, AKeptConnectionWhoseIceFailsIsReleasedBeforeItsLifetimeEnds) {
  WebRtcPeers peers({.max_live = 1, .lifetime = 600s});
  ASSERT_EQ(open(peers, test::unanswered_offer(), /*keep=*/true), std::nullopt);
  EXPECT_EQ(peers.live_count(), 1u);
  EXPECT_TRUE(wait_until([&] { return peers.live_count() == 0; }, 30s));
}

TEST_F(WebRtcPeersTest, TheRegistryTearsDownLiveConnectionsWhenDestroyed) {
  auto peers = std::make_unique<WebRtcPeers>();
  ASSERT_EQ(open(*peers, test::kAiortcOffer, /*keep=*/true), std::nullopt);
  ASSERT_EQ(open(*peers, test::kChromiumOffer, /*keep=*/true), std::nullopt);
  peers.reset();  // returns once webrtcbin's threads are gone; a hang here fails the test
}

}  // namespace
}  // namespace synchronizer_node::transport_server
