#include "networking/libp2p/request_response.hpp"

#include <gtest/gtest.h>

#include "swarm_harness.hpp"

namespace networking::libp2p {
namespace {

using namespace std::chrono_literals;
using testing::run_on;
using testing::TestNode;
using Bytes = std::vector<std::uint8_t>;
using Codec = LengthPrefixedCodec<Bytes, Bytes>;
using Member = RequestResponse<Codec>;
using Event = Member::Event;

constexpr std::string_view kEchoProtocol = "/test/rr/1.0.0";

// Events of one member, kept for the test thread; request channels can be taken out.
class Collector {
 public:
  Member::EventHandler handler() {
    return [this](Event event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    };
  }

  // Waits until `count` events of type E are in; returns how many are.
  template <class E>
  std::size_t wait_count(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    changed_.wait_for(lock, timeout, [&] {
      seen = 0;
      for (const auto& event : events_) seen += std::holds_alternative<E>(event) ? 1 : 0;
      return seen >= count;
    });
    return seen;
  }

  // The first event of type E, moved out (nothing after `timeout`).
  template <class E>
  std::optional<E> take(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<E> found;
    changed_.wait_for(lock, timeout, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (auto* e = std::get_if<E>(&*it)) {
          found = std::move(*e);
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

struct Node {
  Node(const boost::asio::any_io_executor& executor, RequestResponseConfig config = {},
       ProtocolSupport support = ProtocolSupport::full, std::size_t max_request = 1024,
       std::size_t max_response = 1024, std::vector<Behaviour*> extra = {})
      : member(std::string(kEchoProtocol), Codec(max_request, max_response), support, config,
               events.handler()),
        node(executor, {}, Keypair::generate(), with(extra)) {}
  std::vector<Behaviour*> with(std::vector<Behaviour*> extra) {
    extra.insert(extra.begin(), &member);
    return extra;
  }
  const PeerId& id() const { return node.swarm->local_peer_id(); }
  OutboundRequestId ask(const PeerId& peer, Bytes request) {
    return run_on(node.swarm->executor(), [&] { return member.send_request(peer, request); });
  }

  Collector events;
  Member member;
  TestNode node;
};

// Connects a to b and returns once a holds the connection.
void connect(Node& a, Node& b) {
  ASSERT_TRUE(a.node.swarm->dial(b.node.listen("/ip4/127.0.0.1/tcp/0")));
  const PeerId peer = b.id();
  ASSERT_TRUE(a.node.log.wait_for<ConnectionEstablished>(
      [&](const ConnectionEstablished& e) { return e.peer == peer; }));
}

Bytes frame(std::size_t length, Bytes body = {}) {
  Bytes out;
  append_varint(out, length);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(RequestResponse, ARequestIsAnsweredAndBothSidesReportIt) {
  platform::Runtime runtime(2);
  Node a(runtime.executor()), b(runtime.executor());
  connect(a, b);
  const OutboundRequestId id = a.ask(b.id(), Bytes{1, 2, 3});
  auto request = b.events.take<Member::RequestReceived>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request, (Bytes{1, 2, 3}));
  EXPECT_EQ(request->peer, a.id());
  EXPECT_TRUE(request->channel.is_open());
  EXPECT_TRUE(Member::send_response(std::move(request->channel), Bytes(200, 7)));
  const auto response = a.events.take<Member::ResponseReceived>();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->id, id);
  EXPECT_EQ(response->peer, b.id());
  EXPECT_EQ(response->response, Bytes(200, 7));
  EXPECT_EQ(b.events.wait_count<ResponseSent>(1), 1u);
  // A used channel cannot answer again.
  EXPECT_FALSE(request->channel.is_open());
  EXPECT_FALSE(request->channel.send(Bytes{9}));
}

TEST(RequestResponse, ARequestToAnUnconnectedPeerDialsItFromThePeerStore) {
  platform::Runtime runtime(2);
  Node a(runtime.executor()), b(runtime.executor());
  const Multiaddr address = b.node.listen("/ip4/127.0.0.1/tcp/0");
  run_on(a.node.swarm->executor(), [&] { a.node.swarm->peer_store().add_address(b.id(), address); });
  a.ask(b.id(), Bytes{42});
  auto request = b.events.take<Member::RequestReceived>();
  ASSERT_TRUE(request);
  request->channel.send(Bytes{43});
  const auto response = a.events.take<Member::ResponseReceived>();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->response, Bytes{43});
}

TEST(RequestResponse, FailuresNameTheirCause) {
  platform::Runtime runtime(2);
  Node a(runtime.executor());
  TestNode plain(runtime.executor());  // no request/response member
  ASSERT_TRUE(a.node.swarm->dial(plain.listen("/ip4/127.0.0.1/tcp/0")));
  ASSERT_TRUE(a.node.log.wait_for<ConnectionEstablished>());
  Node answers_only(runtime.executor(), {}, ProtocolSupport::inbound);
  Node asks_only(runtime.executor(), {}, ProtocolSupport::outbound);
  connect(a, asks_only);

  struct Case {
    const char* name;
    Node* from;
    PeerId to;
    OutboundFailureKind kind;
  };
  const Case cases[] = {
      {"no address for the peer", &a, Keypair::generate().peer_id(), OutboundFailureKind::dial_failure},
      {"the peer lacks the protocol", &a, plain.swarm->local_peer_id(), OutboundFailureKind::unsupported_protocols},
      {"the peer only sends requests", &a, asks_only.id(), OutboundFailureKind::unsupported_protocols},
      {"we only answer", &answers_only, a.id(), OutboundFailureKind::unsupported_protocols},
  };
  for (const auto& c : cases) {
    const OutboundRequestId id = c.from->ask(c.to, Bytes{1});
    const auto failure = c.from->events.take<OutboundFailure>();
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->request, id) << c.name;
    EXPECT_EQ(failure->kind, c.kind) << c.name << ": " << debug_string(*failure);
  }
}

TEST(RequestResponse, AnUnansweredRequestTimesOutOnBothSidesAndTheStreamIsReset) {
  platform::Runtime runtime(2);
  const RequestResponseConfig quick{300ms, 100};
  Node a(runtime.executor(), {5s, 100}), b(runtime.executor(), quick);
  connect(a, b);
  const auto started = std::chrono::steady_clock::now();
  a.ask(b.id(), Bytes{1});
  auto request = b.events.take<Member::RequestReceived>();
  ASSERT_TRUE(request);
  // b holds the channel past its limit: it resets the stream, so a learns long before its own
  // five seconds.
  const auto inbound = b.events.take<InboundFailure>();
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->kind, InboundFailureKind::timeout);
  const auto outbound = a.events.take<OutboundFailure>();
  ASSERT_TRUE(outbound);
  EXPECT_EQ(outbound->kind, OutboundFailureKind::io) << debug_string(*outbound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_FALSE(request->channel.is_open());
  EXPECT_FALSE(request->channel.send(Bytes{2}));

  // The requester's own limit.
  Node c(runtime.executor(), quick), d(runtime.executor(), {5s, 100});
  connect(c, d);
  c.ask(d.id(), Bytes{1});
  auto held = d.events.take<Member::RequestReceived>();
  ASSERT_TRUE(held);
  const auto timeout = c.events.take<OutboundFailure>();
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->kind, OutboundFailureKind::timeout);
}

TEST(RequestResponse, ADroppedChannelIsSeenAtOnceByTheRequester) {
  platform::Runtime runtime(2);
  Node a(runtime.executor()), b(runtime.executor());
  connect(a, b);
  a.ask(b.id(), Bytes{1});
  auto request = b.events.take<Member::RequestReceived>();
  ASSERT_TRUE(request);
  const auto dropped = std::chrono::steady_clock::now();
  { Member::Channel gone = std::move(request->channel); }
  const auto failure = a.events.take<OutboundFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, OutboundFailureKind::io);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 5s);  // not the 30 s limit
  const auto omission = b.events.take<InboundFailure>();
  ASSERT_TRUE(omission);
  EXPECT_EQ(omission->kind, InboundFailureKind::response_omission);
}

// Opens a raw stream of the protocol and writes `bytes` (without closing).
boost::asio::awaitable<Stream> raw_stream(Swarm& swarm, PeerId peer, Bytes bytes,
                                          boost::system::error_code& error) {
  std::vector<std::string> protocols{std::string(kEchoProtocol)};
  Stream stream = co_await swarm.open_stream(peer, std::move(protocols), error);
  if (!error) co_await stream.write(bytes, error);
  co_return stream;
}

// Writes `bytes` on a raw stream of the protocol (then ends our direction when `close`) and
// tells whether the peer reset the stream rather than answering. A peer that refuses the
// stream may reset it while our write is still under way, which counts unless
// `only_after_writing`.
boost::asio::awaitable<bool> reset_by_peer(Swarm& swarm, PeerId peer, Bytes bytes, bool close,
                                           bool only_after_writing = false) {
  boost::system::error_code error;
  Stream stream = co_await raw_stream(swarm, peer, bytes, error);
  if (error) co_return !only_after_writing && error == StreamErrc::reset;
  if (close) stream.close();
  std::vector<std::uint8_t> chunk;
  co_await stream.read_chunk(chunk, error);
  co_return error == StreamErrc::reset;
}

bool reset_by_peer_sync(Swarm& swarm, const PeerId& peer, const Bytes& bytes, bool close) {
  return boost::asio::co_spawn(swarm.executor(), reset_by_peer(swarm, peer, bytes, close),
                               boost::asio::use_future)
      .get();
}

// Ends our direction and reads everything the peer still sends until it ends its own.
boost::asio::awaitable<void> close_and_read_to_end(Stream& stream, Bytes& received,
                                                   boost::system::error_code& error) {
  stream.close();
  std::vector<std::uint8_t> chunk;
  for (;;) {
    co_await stream.read_chunk(chunk, error);
    if (error || chunk.empty()) break;
    received.insert(received.end(), chunk.begin(), chunk.end());
  }
}

TEST(RequestResponse, AnAnswerReachesARequesterThatKeepsItsDirectionOpen) {
  platform::Runtime runtime(2);
  Node a(runtime.executor()), b(runtime.executor());
  connect(a, b);
  Swarm& swarm = *a.node.swarm;
  boost::system::error_code error;
  Stream stream =
      boost::asio::co_spawn(swarm.executor(), raw_stream(swarm, b.id(), frame(1, {5}), error),
                            boost::asio::use_future)
          .get();
  ASSERT_FALSE(error) << error.message();
  auto request = b.events.take<Member::RequestReceived>();
  ASSERT_TRUE(request);
  ASSERT_TRUE(request->channel.send(Bytes{7}));
  ASSERT_TRUE(b.events.take<ResponseSent>());
  // An echo on the same connection: once it is back, everything b sent before it has arrived,
  // a reset of the answered stream included.
  Bytes echoed;
  boost::asio::co_spawn(swarm.executor(), testing::echo_round_trip(swarm, b.id(), Bytes{1, 2, 3}, echoed, error),
                        boost::asio::use_future)
      .get();
  ASSERT_EQ(echoed, (Bytes{1, 2, 3})) << error.message();
  Bytes received;
  boost::asio::co_spawn(swarm.executor(), close_and_read_to_end(stream, received, error), boost::asio::use_future)
      .get();
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(received, frame(1, {7}));
  EXPECT_FALSE(b.events.take<InboundFailure>(100ms));
}

TEST(RequestResponse, TheStreamBeyondTheLimitOfAConnectionIsReset) {
  platform::Runtime runtime(2);
  Node a(runtime.executor()), b(runtime.executor());
  connect(a, b);
  for (int i = 0; i < 100; ++i) a.ask(b.id(), Bytes{static_cast<std::uint8_t>(i)});
  std::vector<Member::Channel> held;
  for (int i = 0; i < 100; ++i) {
    auto request = b.events.take<Member::RequestReceived>();
    ASSERT_TRUE(request) << i;
    held.push_back(std::move(request->channel));
  }
  // The 101st exchange on the connection: b resets it at once.
  EXPECT_TRUE(reset_by_peer_sync(*a.node.swarm, b.id(), frame(1, {5}), true));
  // The held ones are still answered.
  for (auto& channel : held) EXPECT_TRUE(channel.send(Bytes{1}));
  EXPECT_EQ(a.events.wait_count<Member::ResponseReceived>(100), 100u);
}

TEST(RequestResponse, OutboundRequestsBeyondTheLimitWaitForASlot) {
  platform::Runtime runtime(2);
  Node a(runtime.executor(), {10s, 2}), b(runtime.executor());
  connect(a, b);
  for (int i = 0; i < 5; ++i) a.ask(b.id(), Bytes{static_cast<std::uint8_t>(i)});
  std::vector<Member::Channel> first;
  for (int i = 0; i < 2; ++i) {
    auto request = b.events.take<Member::RequestReceived>();
    ASSERT_TRUE(request);
    first.push_back(std::move(request->channel));
  }
  // Only two are on the wire while those are held.
  EXPECT_FALSE(b.events.take<Member::RequestReceived>(200ms));
  for (auto& channel : first) channel.send(Bytes{0});
  for (int i = 0; i < 3; ++i) {
    auto request = b.events.take<Member::RequestReceived>();
    ASSERT_TRUE(request) << i;
    request->channel.send(Bytes{1});
  }
  EXPECT_EQ(a.events.wait_count<Member::ResponseReceived>(5), 5u);
}

TEST(RequestResponse, AnOversizedRequestIsRefusedFromItsPrefixAlone) {
  platform::Runtime runtime(2);
  Node a(runtime.executor()), b(runtime.executor(), {5s, 100}, ProtocolSupport::full, 64, 1024);
  connect(a, b);
  Swarm& swarm = *a.node.swarm;
  const auto started = std::chrono::steady_clock::now();
  // Only the prefix goes out, and the stream stays open: b cannot be waiting for the body.
  EXPECT_TRUE(reset_by_peer_sync(swarm, b.id(), frame(65), false));
  const auto failure = b.events.take<InboundFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, InboundFailureKind::io);
  EXPECT_EQ(failure->error, make_error_code(FrameErrc::too_large).message());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  // At the cap exactly, with trailing bytes after the frame: taken, and the rest ignored.
  Bytes body(64, 3);
  Bytes bytes = frame(64, body);
  bytes.insert(bytes.end(), {9, 9, 9});
  auto answered = boost::asio::co_spawn(
      swarm.executor(), reset_by_peer(swarm, b.id(), bytes, true, true), boost::asio::use_future);
  auto request = b.events.take<Member::RequestReceived>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request, body);
  request->channel.send(Bytes{});
  EXPECT_FALSE(answered.get());
}

// Answers every stream of the protocol with the prefix of an oversized response and keeps it
// open.
class PrefixOnly final : public Behaviour {
 public:
  explicit PrefixOnly(std::size_t length) : length_(length) {}
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEchoProtocol)}; }
  void on_start(Swarm& swarm) override { executor_ = swarm.executor(); }
  void on_inbound_stream(Stream stream) override {
    platform::spawn(executor_, answer(std::move(stream), length_, held_));
  }

 private:
  // Reads the request, writes the prefix and holds the stream until the behaviour goes: a
  // stream dropped before our direction ended is reset, and the reset could overtake the
  // prefix before the requester has read it.
  static boost::asio::awaitable<void> answer(Stream stream, std::size_t length,
                                             std::shared_ptr<std::vector<Stream>> held) {
    std::vector<std::uint8_t> chunk;
    boost::system::error_code error;
    co_await stream.read_chunk(chunk, error);
    const Bytes prefix = frame(length);
    co_await stream.write(prefix, error);
    do {
      co_await stream.read_chunk(chunk, error);
    } while (!error && !chunk.empty());
    held->push_back(std::move(stream));
  }
  std::size_t length_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<std::vector<Stream>> held_ = std::make_shared<std::vector<Stream>>();
};

TEST(RequestResponse, AnOversizedResponseIsRefusedFromItsPrefixAlone) {
  platform::Runtime runtime(2);
  Node a(runtime.executor(), {5s, 100}, ProtocolSupport::full, 1024, 100);
  PrefixOnly big(101);
  TestNode b(runtime.executor(), {}, Keypair::generate(), {&big});
  ASSERT_TRUE(a.node.swarm->dial(b.listen("/ip4/127.0.0.1/tcp/0")));
  ASSERT_TRUE(a.node.log.wait_for<ConnectionEstablished>());
  const auto started = std::chrono::steady_clock::now();
  a.ask(b.swarm->local_peer_id(), Bytes{1});
  const auto failure = a.events.take<OutboundFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, OutboundFailureKind::io);
  EXPECT_EQ(failure->error, make_error_code(FrameErrc::too_large).message());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

}  // namespace
}  // namespace networking::libp2p
