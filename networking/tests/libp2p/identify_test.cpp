/*
 * Checks the identify protocol at two levels: the message codec on its own, then live exchanges
 * between swarms listening on loopback TCP. IdentifyNode joins an Identify behaviour, the event
 * log it reports to and a TestNode, and each test waits on that log for received, sent, pushed or
 * error events, reading swarm state such as the peer store through run_on on the swarm's executor.
 * FakeIdentify takes the answering side of one node and sends prepared bytes. It records, through
 * a promise shared by its reply coroutines, how the first stream ended, so a test can tell an
 * orderly end from a reset.
 */
#include "networking/libp2p/identify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "networking/libp2p/frame_reader.hpp"
#include "networking/libp2p/proto/identify.pb.h"
#include "platform/log.hpp"
#include "swarm_harness.hpp"
#include "test_support/captured_log.hpp"

namespace networking::libp2p {
namespace {

using testing::BasicEventLog;
using testing::run_on;
using testing::TestNode;

using IdentifyLog = BasicEventLog<IdentifyEvent>;

// Dereferences the parse result without checking it and ignores the error text, so callers must
// pass text that parses.
Multiaddr address(const std::string& text) {
  std::string error;
  return *Multiaddr::parse(text, error);
}

// The raw multiaddr bytes as a string, the form protobuf's repeated bytes field takes.
std::string bytes_string(const Multiaddr& a) { return {a.bytes().begin(), a.bytes().end()}; }

// ---- the message ---------------------------------------------------------------------------

TEST(IdentifyMessage, RoundTripsAndSkipsAddressesItCannotRead) {
  const Keypair key = Keypair::generate();
  IdentifyInfo info;
  info.public_key = key.public_key();
  info.protocol_version = "/brenvoskel/1.0.0";
  info.agent_version = default_agent_version();
  info.listen_addresses = {address("/ip4/127.0.0.1/tcp/9000"), address("/ip6/::1/tcp/9001")};
  info.observed_address = address("/ip4/10.0.0.5/tcp/4001");
  info.protocols = {"/ipfs/id/1.0.0", "/meshsub/1.1.0"};
  const auto bytes = encode_identify(info);

  // A peer may list addresses of transports we do not read (here a quic-v1 one, code 460).
  proto::Identify message;
  // The encoded bytes are parsed back with protobuf so that extra listen addresses can be appended
  // before decoding again.
  ASSERT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  message.add_listenaddrs(std::string("\x04\x7f\x00\x00\x01\x91\x02\x1f\x90\xcc\x03", 11));
  message.add_listenaddrs(bytes_string(address("/ip4/192.168.1.2/tcp/9002")));
  const std::string extended = message.SerializeAsString();

  std::size_t skipped = 0;
  std::string error;
  const auto decoded = decode_identify(platform::byte_view(extended), skipped, error);
  ASSERT_TRUE(decoded) << error;
  // Only the unreadable address is skipped and counted; the readable one appended after it is kept
  // after the two originals, in order.
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(decoded->public_key, info.public_key);
  EXPECT_EQ(decoded->protocol_version, "/brenvoskel/1.0.0");
  EXPECT_EQ(decoded->agent_version, "brenvoskel-p2p/0.1.47");
  EXPECT_EQ(decoded->listen_addresses,
            (std::vector<Multiaddr>{address("/ip4/127.0.0.1/tcp/9000"), address("/ip6/::1/tcp/9001"),
                                    address("/ip4/192.168.1.2/tcp/9002")}));
  EXPECT_EQ(decoded->observed_address, info.observed_address);
  EXPECT_EQ(decoded->protocols, info.protocols);
}

// Two cases: bytes that do not parse as an Identify message, and a message whose public key has a
// type the decoder refuses; each must fail with exactly the error text listed.
TEST(IdentifyMessage, RefusesBytesThatAreNoIdentifyAndKeysItCannotRead) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  proto::Identify secp;
  secp.set_publickey(std::string("\x08\x02\x12\x21\x02", 5) + std::string(32, '\x07'));
  const Case cases[] = {
      {"\xff\xff\xff", "not an Identify message"},
      {secp.SerializeAsString(), "public key: public key type Secp256k1 is not supported"},
  };
  for (const auto& c : cases) {
    std::size_t skipped = 0;
    std::string error;
    EXPECT_FALSE(decode_identify(platform::byte_view(c.bytes), skipped, error));
    EXPECT_EQ(error, c.error);
  }
}

// ---- between two swarms --------------------------------------------------------------------

struct IdentifyNode {
  // Members are initialized in declaration order, which the constructor depends on: identify takes
  // log.handler() and node takes &identify, so log must come first and node last.
  IdentifyNode(const boost::asio::any_io_executor& executor, std::string version,
               std::chrono::milliseconds interval = std::chrono::seconds(60))
      : identify(IdentifyConfig{std::move(version), default_agent_version(), interval, true,
                                std::chrono::seconds(10)},
                 log.handler()),
        node(executor, {}, Keypair::generate(), {&identify}) {}

  const PeerId& id() const { return node.swarm->local_peer_id(); }

  IdentifyLog log;
  Identify identify;
  TestNode node;
};

// Waits for the first IdentifyReceived from `peer` that also passes `also` when one is given, and
// returns nothing if the wait gives up.
std::optional<IdentifyReceived> received_from(IdentifyLog& log, const PeerId& peer,
                                              std::function<bool(const IdentifyReceived&)> also = {}) {
  return log.wait_for<IdentifyReceived>([&](const IdentifyReceived& e) { return e.peer == peer && (!also || also(e)); });
}

TEST(Identify, BothSidesLearnEachOthersVersionsAddressesAndProtocols) {
  platform::Runtime runtime(2);
  IdentifyNode a(runtime.executor(), "/brenvoskel/1.0.0"), b(runtime.executor(), "/other/2.0.0");
  // Port 0 lets the system choose a port; the returned address carries B's peer id, so comparisons
  // strip it with without_peer_id.
  const Multiaddr b_address = b.node.listen("/ip4/127.0.0.1/tcp/0");
  ASSERT_TRUE(a.node.swarm->dial(b_address));

  const auto on_a = received_from(a.log, b.id());
  ASSERT_TRUE(on_a);
  EXPECT_EQ(on_a->info.protocol_version, "/other/2.0.0");
  EXPECT_EQ(on_a->info.agent_version, "brenvoskel-p2p/0.1.47");
  EXPECT_EQ(on_a->info.listen_addresses, std::vector<Multiaddr>{b_address.without_peer_id()});
  // The protocols B's node answers, in the order A must receive them.
  const std::vector<std::string> answered{"/echo/1.0.0", "/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0"};
  EXPECT_EQ(on_a->info.protocols, answered);
  // B tells A where A's connection comes from: A's own end of it.
  const auto a_end = run_on(a.node.swarm->executor(), [&] { return a.node.swarm->connections_to(b.id()).at(0).local_address; });
  EXPECT_EQ(on_a->info.observed_address, a_end);

  const auto on_b = received_from(b.log, a.id());
  ASSERT_TRUE(on_b);
  EXPECT_EQ(on_b->info.protocol_version, "/brenvoskel/1.0.0");
  EXPECT_TRUE(on_b->info.listen_addresses.empty());  // A listens nowhere
  // Each side also reports that it sent its own info.
  EXPECT_TRUE(a.log.wait_for<IdentifySent>());
  EXPECT_TRUE(b.log.wait_for<IdentifySent>());

  // What B told lands in A's peer store.
  const auto [addresses, protocols] = run_on(a.node.swarm->executor(), [&] {
    auto& store = a.node.swarm->peer_store();
    return std::pair(store.addresses(b.id()), store.protocols(b.id()));
  });
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), b_address.without_peer_id()), addresses.end());
  EXPECT_EQ(protocols, answered);
}

TEST(Identify, ANewListenAddressIsPushedToConnectedPeers) {
  platform::Runtime runtime(2);
  IdentifyNode a(runtime.executor(), "/brenvoskel/1.0.0"), b(runtime.executor(), "/brenvoskel/1.0.0");
  const Multiaddr b_first = b.node.listen("/ip4/127.0.0.1/tcp/0");
  ASSERT_TRUE(a.node.swarm->dial(b_first));
  ASSERT_TRUE(received_from(a.log, b.id()));
  ASSERT_TRUE(received_from(b.log, a.id()));  // B knows A takes pushes

  // A second listen on B; A must learn it without asking again, and the predicate skips the
  // earlier IdentifyReceived that lacks this address.
  const Multiaddr b_second = b.node.listen("/ip4/127.0.0.1/tcp/0").without_peer_id();
  const auto pushed = received_from(a.log, b.id(), [&](const IdentifyReceived& e) {
    return std::find(e.info.listen_addresses.begin(), e.info.listen_addresses.end(), b_second) !=
           e.info.listen_addresses.end();
  });
  ASSERT_TRUE(pushed);
  // The pushed info lists both of B's listen addresses.
  EXPECT_EQ(pushed->info.listen_addresses.size(), 2u);
  EXPECT_TRUE(b.log.wait_for<IdentifyPushed>([&](const IdentifyPushed& e) { return e.peer == a.id(); }));
}

TEST(Identify, EachConnectionIsAskedAgainEveryInterval) {
  platform::Runtime runtime(2);
  // Only A uses the short 50 ms interval, so the repeated asks come from A: four answers received
  // on A match four sends on B.
  IdentifyNode a(runtime.executor(), "/v", std::chrono::milliseconds(50)), b(runtime.executor(), "/v");
  ASSERT_TRUE(a.node.swarm->dial(b.node.listen("/ip4/127.0.0.1/tcp/0")));
  EXPECT_EQ(a.log.wait_count<IdentifyReceived>(4), 4u);
  EXPECT_EQ(b.log.wait_count<IdentifySent>(4), 4u);
}

// Answers identify asks with whatever the case gives. Then it ends its direction and waits for
// the asker to end the stream, or, as a hostile peer would, it keeps writing into the stream
// with its direction left open. How that ended is kept for the first ask.
class FakeIdentify final : public Behaviour {
 public:
  // `answer` is written exactly as given, so each case chooses its own framing, such as
  // append_frame.
  FakeIdentify(std::vector<std::uint8_t> answer, bool keeps_writing)
      : answer_(std::move(answer)), keeps_writing_(keeps_writing) {}
  // Takes only inbound identify streams.
  std::vector<std::string> inbound_protocols() const override { return {std::string(kIdentifyProtocol)}; }
  // The executor is stored here because on_inbound_stream needs it, so on_start must run before
  // any stream arrives.
  void on_start(Swarm& swarm) override { executor_ = swarm.executor(); }
  void on_inbound_stream(Stream stream) override {
    // Each stream gets its own coroutine; all of them share end_, and only the first to finish
    // reports.
    platform::spawn(executor_, reply(std::move(stream), answer_, keeps_writing_, end_));
  }

  // The error that ended the wait (none for the asker's FIN), or nothing within `timeout`.
  std::optional<boost::system::error_code> wait_end(std::chrono::milliseconds timeout) {
    // A std::future can be read only once, so after wait_end has returned a value it must not be
    // called again.
    if (end_future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return end_future_.get();
  }

 private:
  // `set` ensures that only the first reply fulfils the promise; a second set_value would throw.
  struct End {
    std::atomic<bool> set{false};
    std::promise<boost::system::error_code> promise;
  };

  static boost::asio::awaitable<void> reply(Stream stream, std::vector<std::uint8_t> answer,
                                            bool keeps_writing, std::shared_ptr<End> end) {
    boost::system::error_code error;
    co_await stream.write(answer, error);
    if (keeps_writing) {
      // More than the stream's window: an asker that forgot the stream without a reset never
      // opens the window again, and this write waits for the life of the connection.
      const std::vector<std::uint8_t> filler(2 * yamux::kInitialWindow, 0x0a);
      // The filler is written only if the answer went out.
      if (!error) co_await stream.write(filler, error);
    } else {
      // Ends this side's writing, then reads until an error or an empty chunk, which the loop
      // takes as the asker's end; an orderly end leaves `error` clear.
      stream.close();
      std::vector<std::uint8_t> chunk;
      do {
        co_await stream.read_chunk(chunk, error);
      } while (!error && !chunk.empty());
    }
    if (!end->set.exchange(true)) end->promise.set_value(error);
  }

  std::vector<std::uint8_t> answer_;
  bool keeps_writing_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<End> end_ = std::make_shared<End>();
  // The future is taken once, at construction, from the promise the replies share.
  std::future<boost::system::error_code> end_future_ = end_->promise.get_future();
};

// Three bad answers: a key that belongs to another peer, no key, and a frame one byte over
// kMaxIdentifyMessageBytes; none may reach the peer store.
TEST(Identify, AnAnswerThatCannotBeTakenIsAnErrorAndLeavesThePeerStoreAlone) {
  IdentifyInfo stranger;
  stranger.public_key = Keypair::generate().public_key();
  stranger.listen_addresses = {address("/ip4/10.9.9.9/tcp/1")};
  std::vector<std::uint8_t> wrong_key, too_large, no_key;
  append_frame(wrong_key, encode_identify(stranger));
  append_frame(too_large, std::vector<std::uint8_t>(kMaxIdentifyMessageBytes + 1, 0x0a));
  IdentifyInfo keyless;
  keyless.listen_addresses = stranger.listen_addresses;
  append_frame(no_key, encode_identify(keyless));
  // An answer that was read lets the stream end in order. One above the cap is given up on,
  // and the answerer, which goes on writing into the stream, must see it reset.
  struct Case {
    std::vector<std::uint8_t> answer;
    std::string error_starts;
    bool warned;
    bool answerer_keeps_writing;
    boost::system::error_code answerer_sees;
  };
  const Case cases[] = {
      {wrong_key, "the message names the public key of " + stranger.public_key->peer_id().to_base58(), true, false, {}},
      {no_key, "the message carries no public key", true, false, {}},
      {too_large, "ask: frame larger than allowed", false, true, StreamErrc::reset},
  };
  for (const auto& c : cases) {
    // Captures warnings from identify's logger for this case only.
    platform::log::CapturedLog captured("networking::libp2p::identify=warn");
    platform::Runtime runtime(2);
    FakeIdentify fake(c.answer, c.answerer_keeps_writing);
    TestNode liar(runtime.executor(), {}, Keypair::generate(), {&fake});
    IdentifyNode a(runtime.executor(), "/v");
    ASSERT_TRUE(a.node.swarm->dial(liar.listen("/ip4/127.0.0.1/tcp/0")));
    const auto error = a.log.wait_for<IdentifyError>();
    ASSERT_TRUE(error);
    // rfind with position 0 returns 0 only when the error text starts with the expected prefix.
    EXPECT_EQ(error->error.rfind(c.error_starts, 0), 0u) << error->error;
    // When a warning is expected, the test waits up to five seconds; otherwise it checks for 50 ms
    // that none appears.
    EXPECT_EQ(captured.wait_for_message("identify: ignoring what", std::chrono::milliseconds(c.warned ? 5000 : 50)),
              c.warned);
    // No IdentifyReceived may arrive for a refused answer within 100 ms.
    EXPECT_FALSE(a.log.wait_for<IdentifyReceived>({}, std::chrono::milliseconds(100)));
    const auto liar_id = liar.swarm->local_peer_id();
    const auto addresses = run_on(a.node.swarm->executor(), [&] { return a.node.swarm->peer_store().addresses(liar_id); });
    // The stranger's address from the answer must not be in the peer store under the liar's id.
    EXPECT_EQ(std::find(addresses.begin(), addresses.end(), address("/ip4/10.9.9.9/tcp/1")), addresses.end());
    // The answerer must see its stream end: with no error after an orderly close, and with a reset
    // when its answer was over the cap.
    const auto end = fake.wait_end(std::chrono::seconds(5));
    ASSERT_TRUE(end) << "the answerer's stream stayed open: " << c.error_starts;
    EXPECT_EQ(*end, c.answerer_sees) << end->message();
  }
}

}  // namespace
}  // namespace networking::libp2p
