// The DHT and request/response against js-libp2p: routing tables, lookups, records each way,
// the message size limit, and an echo over request/response each way.
#include <gtest/gtest.h>

#include <algorithm>

#include "js_peer.hpp"
#include "networking/libp2p/identify.hpp"
#include "networking/libp2p/kad/kademlia.hpp"
#include "networking/libp2p/kad/message.hpp"
#include "networking/libp2p/request_response.hpp"
#include "networking/libp2p/varint.hpp"
#include "../swarm_harness.hpp"
#include "../test_bytes.hpp"

namespace networking::libp2p {
namespace {

using namespace std::chrono_literals;
using testing::BasicEventLog;
using testing::JsPeer;
using testing::jspeer_directory;
using testing::run_on;
using testing::TestNode;
using Bytes = std::vector<std::uint8_t>;

const std::string kDhtProtocol = "/validator-dht/1.0.0";
const std::string kEchoProtocol = "/rr-echo/1.0.0";

using EchoCodec = LengthPrefixedCodec<Bytes, Bytes>;
using Echo = RequestResponse<EchoCodec>;
// What the echo member reports besides the requests it answers at once.
using EchoOutcome = std::variant<Echo::ResponseReceived, OutboundFailure, InboundFailure, ResponseSent>;

// Parses a multiaddr. On failure it records a non-fatal test failure with the parser's error text
// and returns an empty Multiaddr, so the test goes on and fails at its later checks.
Multiaddr parse(const std::string& text) {
  std::string error;
  auto address = Multiaddr::parse(text, error);
  EXPECT_TRUE(address) << text << ": " << error;
  return address ? *address : Multiaddr();
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Decodes two hex digits at a time. The loop needs two characters left, so a trailing odd digit is
// dropped: "0a1" gives {0x0a}.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Linear search of a JSON array for a string element; the tests use it on the base58 peer-id lists
// that js returns.
bool contains(const platform::Json& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A whole lookup may run 20s and each single request 5s. The tests wait 30s for a query result, so
// a stalled lookup still reports, with timed_out set, before that wait ends.
kad::KademliaConfig dht_config() {
  kad::KademliaConfig config;
  config.protocol = kDhtProtocol;
  config.query.timeout = 20s;
  config.request_timeout = 5s;
  return config;
}

// Our side as the overlay composes it: identify feeds the DHT's table, and an echo answerer
// on request/response.
struct OurNode {
  // Identify's handler hands each IdentifyReceived's protocols and listen addresses to kad, which
  // is how the DHT learns of js and puts it in its table. Every identify event, that one included,
  // then goes on to identify_events.
  explicit OurNode(const boost::asio::any_io_executor& executor)
      : identify(IdentifyConfig{"/brenvoskel/1.0.0"},
                 [this](const IdentifyEvent& event) {
                   // Only IdentifyReceived feeds kad; the other identify events reach just the
                   // log.
                   if (const auto* received = std::get_if<IdentifyReceived>(&event)) {
                     kad.on_peer_identified(received->peer, received->info.protocols,
                                            received->info.listen_addresses);
                   }
                   identify_events(event);
                 }),
        kad(dht_config(), kad_log.handler()),
        echo(kEchoProtocol, EchoCodec(65536, 65536), ProtocolSupport::full, {},
             [this](Echo::Event event) {
               // The visitor is instantiated once per alternative of Echo::Event, and if constexpr
               // picks the branch at compile time. So every alternative other than RequestReceived
               // must convert into EchoOutcome.
               std::visit(
                   [this](auto& e) {
                     if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Echo::RequestReceived>) {
                       // The request is sent straight back on its own channel, so incoming
                       // requests are answered here and never appear in echo_log.
                       e.channel.send(e.request);
                     } else {
                       // The event was taken by value, so it is moved into the outcome rather than
                       // copied.
                       echo_events(EchoOutcome(std::move(e)));
                     }
                   },
                   event);
             }),
        node(executor, {}, Keypair::generate(), {&identify, &kad, &echo}) {}

  const PeerId& id() const { return node.swarm->local_peer_id(); }

  // Runs f on the swarm's executor and returns its result. The tests use it for every call into
  // kad and its store, and use the returned value at once, as with a QueryId.
  template <class F>
  auto on_strand(F f) {
    return run_on(node.swarm->executor(), std::move(f));
  }

  // The logs and handler functions are declared before identify, kad, echo and node, so they are
  // built first. The initializers pass kad_log.handler() and use identify_events and echo_events
  // through the captured this.
  BasicEventLog<IdentifyEvent> identify_log;
  std::function<void(const IdentifyEvent&)> identify_events = identify_log.handler();
  BasicEventLog<kad::KademliaEvent> kad_log;
  BasicEventLog<EchoOutcome> echo_log;
  std::function<void(const EchoOutcome&)> echo_events = echo_log.handler();
  Identify identify;
  kad::Kademlia kad;
  Echo echo;
  // Declared last: it is given pointers to identify, kad and echo, so those must already be
  // constructed, and it is destroyed before them.
  TestNode node;
};

// A js node with its DHT on loopback, dialed by ours; both tables hold the other once
// identify has run.
struct Connected {
  // Our node listens, js starts with its DHT enabled, and ours dials js. The outcome of waiting
  // for kad to add js to our table is kept in in_our_table, so each test can assert it itself.
  explicit Connected(platform::Runtime& runtime) : ours(runtime.executor()), js(jspeer_directory()) {
    our_address = ours.node.listen("/ip4/127.0.0.1/tcp/0");
    // Port 0 lets the system choose; the real address comes back in addrs[0].
    const auto started = js.call({{"cmd", "start"}, {"listen", "/ip4/127.0.0.1/tcp/0"}, {"dht", true}});
    EXPECT_EQ(started["event"], "started") << started.dump();
    js_address = parse(started["addrs"][0]);
    // peer_id() is read from the /p2p part of js's address; later code dereferences js_id, so that
    // part must be there.
    js_id = js_address.peer_id();
    EXPECT_TRUE(ours.node.swarm->dial(js_address));
    in_our_table = ours.kad_log
                       .wait_for<kad::RoutingUpdated>([&](const kad::RoutingUpdated& e) { return e.peer == *js_id; })
                       .has_value();
  }

  // Waits until js's routing table holds our node.
  bool in_js_table() {
    // js reports its table only when asked, so it is polled every 50ms for up to 10s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const auto table = js.call({{"cmd", "dht_routing"}});
      if (contains(table["peers"], ours.id().to_base58())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  OurNode ours;
  JsPeer js;
  Multiaddr our_address, js_address;
  std::optional<PeerId> js_id;
  bool in_our_table = false;
};

TEST(JsDht, EachRoutingTableHoldsTheOtherAndFindNodeIsAnsweredBothWays) {
  platform::Runtime runtime(2);
  Connected c(runtime);
  ASSERT_TRUE(c.in_our_table);
  // js's listen address entered with it, loopback as it is.
  const auto entry = c.ours.kad_log.wait_for<kad::RoutingUpdated>(
      [&](const kad::RoutingUpdated& e) { return e.peer == *c.js_id; });
  // The address must equal js's listen address without its /p2p suffix, the form in which identify
  // reported it.
  EXPECT_NE(std::find(entry->addresses.begin(), entry->addresses.end(), c.js_address.without_peer_id()),
            entry->addresses.end());
  ASSERT_TRUE(c.in_js_table());

  // Ours asks js: js answers FIND_NODE, and the lookup of js's own id ends at js.
  const auto key = c.js_id->bytes();
  // The key is js's own id. Its XOR distance to itself is zero, so js must sort first among the
  // peers found. The QueryId picks this query's result out of the log.
  const kad::QueryId ours = c.ours.on_strand([&] { return c.ours.kad.get_closest_peers(Bytes(key.begin(), key.end())); });
  const auto found = c.ours.kad_log.wait_for<kad::GetClosestPeersResult>(
      [&](const kad::GetClosestPeersResult& e) { return e.id == ours; }, 30s);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->timed_out);
  ASSERT_FALSE(found->peers.empty());
  // peers is expected closest first, so the front must be js itself.
  EXPECT_EQ(found->peers.front(), *c.js_id);

  // js asks ours: we answer, and js's lookup of our id ends at us.
  const auto theirs = c.js.call({{"cmd", "dht_closest"}, {"key", testing::to_hex(c.ours.id().bytes())}});
  // js's lookup key is the hex of our id bytes, mirroring the lookup of js's id above.
  ASSERT_EQ(theirs["event"], "dht_closest") << theirs.dump();
  // responders lists the peers that answered js's FIND_NODE, so our id here shows that we served
  // the request.
  EXPECT_TRUE(contains(theirs["responders"], c.ours.id().to_base58())) << theirs.dump();
  EXPECT_TRUE(contains(theirs["peers"], c.ours.id().to_base58())) << theirs.dump();
}

TEST(JsDht, RecordsPutOnEitherSideAreGotOnTheOther) {
  platform::Runtime runtime(2);
  Connected c(runtime);
  ASSERT_TRUE(c.in_our_table);
  ASSERT_TRUE(c.in_js_table());

  // Ours puts: js accepts our PUT_VALUE and then holds the record.
  const Bytes key = bytes_of("/test/from-ours");
  const Bytes value = bytes_of("value of ours");
  // put_record starts a network query and returns its id; the result arrives later as a
  // PutRecordResult event.
  const kad::QueryId put = c.ours.on_strand([&] { return c.ours.kad.put_record(key, value); });
  const auto stored = c.ours.kad_log.wait_for<kad::PutRecordResult>(
      [&](const kad::PutRecordResult& e) { return e.id == put; }, 30s);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->outcome, kad::PutRecordResult::Outcome::ok) << debug_string(kad::KademliaEvent(*stored));
  // js is the only other peer, so exactly one remote store can hold the record.
  EXPECT_EQ(stored->stored, 1u);
  // The key is sent as text because the key bytes above are that text.
  const auto got = c.js.call({{"cmd", "dht_get"}, {"key", "/test/from-ours"}});
  ASSERT_EQ(got["event"], "dht_value") << got.dump();
  EXPECT_EQ(got["found"], true);
  EXPECT_EQ(got["value"], testing::to_hex(value));

  // A record only our store holds: js can only have it by our answer to its GET_VALUE.
  const Bytes only_ours = bytes_of("value held here only");
  // Written straight into the local store with an hour to live, with no network step, so js can
  // only learn the value by asking us.
  c.ours.on_strand([&] {
    kad::Record record;
    record.key = bytes_of("/test/held-by-ours");
    record.value = only_ours;
    record.expires = kad::Clock::now() + 1h;
    return c.ours.kad.store().put(std::move(record), kad::Clock::now()).has_value();
  });
  const auto asked = c.js.call({{"cmd", "dht_get"}, {"key", "/test/held-by-ours"}});
  ASSERT_EQ(asked["event"], "dht_value") << asked.dump();
  EXPECT_EQ(asked["found"], true);
  EXPECT_EQ(asked["value"], testing::to_hex(only_ours));
  // from names the peer whose answer carried the value, proving it came from our GET_VALUE
  // handling.
  EXPECT_EQ(asked["from"], c.ours.id().to_base58());

  // js puts: we confirm its PUT_VALUE; once our copy is gone, our GET_VALUE gets it from js.
  const Bytes js_value = bytes_of("value of js");
  const auto put_by_js =
      c.js.call({{"cmd", "dht_put"}, {"key", "/test/from-js"}, {"value", testing::to_hex(js_value)}});
  ASSERT_EQ(put_by_js["event"], "dht_put") << put_by_js.dump();
  // confirmed lists the peers that stored js's record; ours must be among them, and errors must
  // stay empty.
  EXPECT_TRUE(contains(put_by_js["confirmed"], c.ours.id().to_base58())) << put_by_js.dump();
  EXPECT_TRUE(put_by_js["errors"].empty()) << put_by_js.dump();
  const Bytes js_key = bytes_of("/test/from-js");
  // Reading and removing happen in one strand call. Once our copy is gone, the get_record below
  // cannot be served locally and must fetch from js.
  const bool held = c.ours.on_strand([&] {
    const auto* record = c.ours.kad.store().get(js_key, kad::Clock::now());
    const bool same = record && record->value == js_value;
    c.ours.kad.store().remove(js_key);
    return same;
  });
  EXPECT_TRUE(held);
  const kad::QueryId get = c.ours.on_strand([&] { return c.ours.kad.get_record(js_key); });
  const auto ours_got = c.ours.kad_log.wait_for<kad::GetRecordResult>(
      [&](const kad::GetRecordResult& e) { return e.id == get; }, 30s);
  ASSERT_TRUE(ours_got);
  EXPECT_EQ(ours_got->outcome, kad::GetRecordResult::Outcome::found);
  EXPECT_EQ(ours_got->value, js_value);
  // from must be js, the only peer still holding the record.
  EXPECT_EQ(ours_got->from, c.js_id);

  // A key nobody holds ends not found on both sides.
  const kad::QueryId missing = c.ours.on_strand([&] { return c.ours.kad.get_record(bytes_of("/test/nobody")); });
  const auto none = c.ours.kad_log.wait_for<kad::GetRecordResult>(
      [&](const kad::GetRecordResult& e) { return e.id == missing; }, 30s);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->outcome, kad::GetRecordResult::Outcome::not_found);
  const auto js_none = c.js.call({{"cmd", "dht_get"}, {"key", "/test/nobody"}});
  EXPECT_EQ(js_none["event"], "dht_value") << js_none.dump();
  EXPECT_EQ(js_none["found"], false) << js_none.dump();
}

// A PUT_VALUE message of exactly `size` encoded bytes.
Bytes put_message_of_size(std::size_t size) {
  kad::Message message;
  message.type = kad::MessageType::put_value;
  message.key = bytes_of("/test/size");
  // The record carries the same key as the message; only its value is filled in by the loop.
  message.record = kad::MessageRecord{message.key, {}, {}};
  for (std::size_t value = size; value > 0; --value) {
    message.record->value.assign(value, 0x5a);
    const Bytes encoded = kad::encode_message(message);
    if (encoded.size() == size) return encoded;
  }
  return {};
}

TEST(JsDht, AMessageOverTheSizeLimitIsRefusedAndOneAtTheLimitAnswered) {
  platform::Runtime runtime(2);
  Connected c(runtime);
  struct Case {
    std::size_t size;
    bool answered;
  };
  // One case exactly at kMaxMessageBytes, which must be answered, and one a single byte over,
  // which must be refused.
  for (const Case& t : {Case{kad::kMaxMessageBytes, true}, Case{kad::kMaxMessageBytes + 1, false}}) {
    SCOPED_TRACE(t.size);
    const Bytes message = put_message_of_size(t.size);
    ASSERT_EQ(message.size(), t.size);
    Bytes frame;
    // The message is wrapped as one frame, so the frame sent is longer than the message whose size
    // the limit counts.
    append_frame(frame, message);
    // js opens a stream on the DHT protocol to our address, writes these bytes as they are, and
    // reports whatever came back as hex.
    const auto reply = c.js.call({{"cmd", "raw"},
                                  {"addr", c.our_address.to_string()},
                                  {"protocol", kDhtProtocol},
                                  {"data", testing::to_hex(frame)}});
    // The reply may hold a whole frame in hex, so the failure output is cut to 400 characters.
    ASSERT_EQ(reply["event"], "raw_reply") << reply.dump().substr(0, 400);
    if (t.answered) {
      // The record echoed in one frame of the same size.
      EXPECT_EQ(from_hex(reply["data"]), frame);
    } else {
      // A refused message gets nothing back.
      EXPECT_EQ(reply["data"], "");
    }
    // The size cases must match the store as well: a record exists only after the answered
    // PUT_VALUE.
    const bool stored = c.ours.on_strand(
        [&] { return c.ours.kad.store().get(bytes_of("/test/size"), kad::Clock::now()) != nullptr; });
    EXPECT_EQ(stored, t.answered);
    // Removed after each case, so the over-limit case cannot find the record left by the answered
    // one.
    c.ours.on_strand([&] { c.ours.kad.store().remove(bytes_of("/test/size")); });
  }
}

TEST(JsRequestResponse, AnEchoRunsBothWays) {
  platform::Runtime runtime(2);
  Connected c(runtime);

  // Ours asks js's echo answerer.
  const Bytes request = bytes_of("a request of ours");
  // The id matches the ResponseReceived that belongs to this request.
  const OutboundRequestId id = c.ours.echo.send_request(*c.js_id, request);
  const auto answer = c.ours.echo_log.wait_for<Echo::ResponseReceived>(
      [&](const Echo::ResponseReceived& e) { return e.id == id; });
  ASSERT_TRUE(answer) << "no response";
  EXPECT_EQ(answer->response, request);
  EXPECT_EQ(answer->peer, *c.js_id);

  // js asks ours.
  const Bytes theirs = bytes_of("a request of js");
  // js sends a request to our echo protocol; OurNode answers it in its RequestReceived branch.
  const auto reply = c.js.call({{"cmd", "rr_echo"}, {"addr", c.our_address.to_string()},
                                {"data", testing::to_hex(theirs)}});
  ASSERT_EQ(reply["event"], "rr_echoed") << reply.dump();
  EXPECT_EQ(reply["data"], testing::to_hex(theirs));
  // ResponseSent confirms the answer left through our request/response member, not just that js
  // got bytes back.
  EXPECT_TRUE(c.ours.echo_log.wait_for<ResponseSent>([&](const ResponseSent& e) { return e.peer == *c.js_id; }));
}

}  // namespace
}  // namespace networking::libp2p
