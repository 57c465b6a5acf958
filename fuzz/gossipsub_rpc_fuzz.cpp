// The gossipsub router fed by fake peers: raw RPCs, messages signed by known authors and then
// spoiled as the input says, crafted control messages, heartbeats, publications and changes of
// subscriptions, explicit peers and connections.
//
// After every step: each message the router sends or delivers passes the strict check (no
// refused message goes anywhere) and every RPC stays within the transmit limit. After every
// heartbeat: no mesh holds more than D_hi peers, and the seen cache and the message cache hold
// no more than what was taken in within their time.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/libp2p/gossipsub/message.hpp"
#include "networking/libp2p/gossipsub/router.hpp"
#include "networking/libp2p/varint.hpp"

using namespace networking::libp2p;
using namespace networking::libp2p::gossipsub;

namespace {

// Peer indexes from the input are taken modulo kPeers, or modulo kPeers + 1 where the extra choice
// means our own key.
constexpr std::size_t kPeers = 8;
// The fixture subscribes only to the first topic, so the other two reach the router unsubscribed
// until a step subscribes to them.
const std::array<std::string, 3> kTopics{"t", "u", "v"};

// Fills the 32-byte seed with n, so each n gives the same keypair on every run; peers use 1 to 8
// and we use 100, so no two keys are equal.
Keypair key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return Keypair::from_seed(seed);
}

// A small mesh lets eight peers overfill it, and the 4096-byte transmit limit can be reached by a
// fuzzed input.
Config small_config() {
  Config c;
  c.mesh_n = 3;
  c.mesh_n_low = 2;
  c.mesh_n_high = 4;
  c.mesh_outbound_min = 1;
  c.gossip_lazy = 2;
  c.max_transmit_size = 4096;
  c.max_ihave_length = 16;
  c.check_explicit_peers_ticks = 3;
  return c;
}

// A cursor over the fuzz bytes; once it runs out, byte gives 0 and bytes gives an empty string, so
// a step can always finish.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string bytes(std::size_t n) {
    // The length is clamped to what remains: with size 10 and at 7, asking for 5 bytes gives 3.
    n = std::min(n, size - std::min(at, size));
    std::string out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

// The peers' keys and ours, made once for all inputs.
const std::vector<Keypair>& peer_keys() {
  // A static lambda builds the keys once per process, so each input reuses the same peer
  // identities.
  static const std::vector<Keypair> keys = [] {
    std::vector<Keypair> k;
    for (std::size_t i = 0; i < kPeers; ++i) k.push_back(key(static_cast<std::uint8_t>(i + 1)));
    return k;
  }();
  return keys;
}
const Keypair& own_key() {
  static const Keypair k = key(100);
  return k;
}

struct Fixture {
  // The router is built with own, which is declared before router and so is already set; all eight
  // peers are added, the first three with add_peer's flag set, and the output of setup is drained
  // so each input starts with an empty out.
  Fixture() : router(small_config(), own, RouterOptions{7, 1000}) {
    for (std::size_t i = 0; i < kPeers; ++i) {
      router.add_peer(peers[i].peer_id(), i < 3, out);
      connected[i] = true;
    }
    (void)router.subscribe(kTopics[0], now, out);
    check_output();
  }

  // Every frame is an RPC within the limit whose messages all pass the strict check.
  void check_output() {
    // A frame must be exactly one varint prefix plus its body: a 100-byte body gives a 1-byte
    // prefix and a 101-byte frame.
    for (const Transmit& t : out.transmits) {
      const std::vector<std::uint8_t>& frame = *t.frame;
      const VarintRead length = read_varint(frame);
      FUZZ_CHECK(length.status == VarintStatus::ok && length.length + length.value == frame.size(),
                 "a frame that is not one length-prefixed RPC");
      FUZZ_CHECK(length.value <= router.config().max_transmit_size, "an RPC above the transmit limit");
      proto::gossipsub::RPC rpc;
      FUZZ_CHECK(rpc.ParseFromArray(frame.data() + length.length, static_cast<int>(length.value)),
                 "a frame that does not parse");
      // Every published message that is sent gets the strict check, so a spoiled message the
      // router forwards ends the run.
      for (const auto& message : rpc.publish()) check_message(message, "sent");
    }
    // Each delivery is counted for the current heartbeat window and stamped with now for the
    // seen-cache horizon.
    for (const Event& e : out.events) {
      if (const auto* m = std::get_if<MessageEvent>(&e)) {
        FUZZ_CHECK(m->author != router.local_peer_id(), "delivered one of our own messages");
        ++admitted_since_heartbeat;
        seen_admissions.push_back(now);
      }
    }
    out.clear();
  }

  // Fails the run unless the fields parse, the author gives a usable key, and verify returns a
  // result that tests false.
  void check_message(const proto::gossipsub::Message& message, const char* what) {
    auto checked = check_fields(message);
    FUZZ_CHECK(std::holds_alternative<ReceivedMessage>(checked), std::string("a malformed message was ") + what);
    const auto& received = std::get<ReceivedMessage>(checked);
    auto author = author_key(received.author);
    FUZZ_CHECK(std::holds_alternative<PublicKey>(author), std::string("a message of an unusable author was ") + what);
    FUZZ_CHECK(!verify(received, std::get<PublicKey>(author), scratch),
               std::string("a message failing its signature was ") + what);
  }

  void after_heartbeat() {
    const Config& c = router.config();
    for (const auto& topic : kTopics) {
      FUZZ_CHECK(router.mesh_peers(topic).size() <= c.mesh_n_high, "a mesh above D_hi after a heartbeat");
    }
    // Windows are kept newest first, at most history_length - 1 of them, counting the current one;
    // the message cache may hold no more than their sum.
    windows.push_front(admitted_since_heartbeat);
    admitted_since_heartbeat = 0;
    if (windows.size() > c.history_length - 1) windows.pop_back();
    std::size_t recent = 0;
    for (const std::size_t n : windows) recent += n;
    FUZZ_CHECK(router.cached_messages() <= recent, "the message cache holds older windows");
    // The horizon is duplicate_cache_time plus a sixteenth of it as slack; admissions at least
    // that old are dropped, and the seen cache may hold no more than those left.
    const auto horizon = c.duplicate_cache_time + c.duplicate_cache_time / 16;
    while (!seen_admissions.empty() && seen_admissions.front() + horizon <= now) seen_admissions.pop_front();
    FUZZ_CHECK(router.seen_size() <= seen_admissions.size(), "the seen cache holds expired ids");
  }

  // A message by one of the peers (or by us), signed, then spoiled as `how` says.
  proto::gossipsub::Message message(Input& in) {
    const std::uint8_t who = in.byte();
    // who modulo 9 picks the author: 8 picks our own key, so who 17 gives us, and who 3 gives peer
    // 3.
    const Keypair& author = who % (kPeers + 1) == kPeers ? own : peers[who % (kPeers + 1)];
    // Sequence numbers 0 to 15 make ids repeat, so duplicates reach the router.
    const std::uint64_t seqno = in.byte() % 16;
    const std::string& topic = kTopics[in.byte() % kTopics.size()];
    const std::string data = in.bytes(in.byte() % 64);
    const auto from = author.peer_id().bytes();
    const auto seq = seqno_bytes(seqno);
    MessageFields fields;
    fields.from = from;
    fields.data = platform::byte_view(data);
    fields.seqno = seq;
    fields.topic = topic;
    // The message is signed over its intact fields, so every spoiling below happens after signing.
    const auto signature = sign(author, fields, scratch);
    proto::gossipsub::Message m;
    m.set_from(from.data(), from.size());
    m.set_data(data);
    m.set_seqno(seq.data(), seq.size());
    m.set_topic(topic);
    m.set_signature(signature.data(), signature.size());
    const std::uint8_t how = in.byte();
    // Cases 0 to 7 spoil the message and 8 and 9 leave it intact; how / 10 picks the other key or
    // the flipped byte, so how 125 flips signature byte 12 modulo its size.
    switch (how % 10) {
      case 0: m.clear_from(); break;
      case 1: m.clear_seqno(); break;
      // Dropping the first byte leaves a sequence number of the wrong length.
      case 2: m.set_seqno(m.seqno().substr(1)); break;
      case 3: m.clear_signature(); break;
      case 4: {  // a `key` of another author
        const auto other = peers[(how / 10) % kPeers].public_key().encode();
        m.set_key(other.data(), other.size());
        break;
      }
      case 5: {
        std::string s = m.signature();
        s[(how / 10) % s.size()] ^= 1;
        m.set_signature(s);
        break;
      }
      case 6: m.set_data(data + "!"); break;
      case 7: m.set_from(std::string("\x00\x08", 2) + "whatever"); break;
      default: break;  // intact
    }
    return m;
  }

  // The low three bits of op pick the action and bits 3 to 5 pick the peer; bit 6 picks subscribe
  // or the add_peer flag, so op 78 acts on peer 1 with action 6 and bit 6 set.
  void step(Input& in) {
    const std::uint8_t op = in.byte();
    const std::size_t p = (op >> 3) % kPeers;
    const PeerId& peer = peers[p].peer_id();
    switch (op % 8) {
      case 0: {  // raw bytes from a peer
        // Up to 1020 raw bytes; only bytes that parse as an RPC reach the router.
        const std::string raw = in.bytes(static_cast<std::size_t>(in.byte()) * 4);
        proto::gossipsub::RPC rpc;
        if (rpc.ParseFromString(raw)) router.handle_rpc(peer, rpc, now, out);
        break;
      }
      case 1: {  // signed messages, spoiled or not
        proto::gossipsub::RPC rpc;
        for (std::size_t n = 1 + in.byte() % 3; n > 0; --n) *rpc.add_publish() = message(in);
        router.handle_rpc(peer, rpc, now, out);
        break;
      }
      case 2:
        // The clock moves 1 to 20 heartbeat intervals. check_output runs before after_heartbeat,
        // so deliveries during the heartbeat count in the window it closes.
        now += router.config().heartbeat_interval * (1 + in.byte() % 20);
        router.heartbeat(now, out);
        check_output();
        after_heartbeat();
        return;
      case 3: {
        const std::string& topic = kTopics[in.byte() % kTopics.size()];
        const std::string data = in.bytes(in.byte());
        // A successful publish is counted here, because our own messages never come back as
        // delivery events.
        if (router.publish(topic, platform::byte_view(data), now, out)) {
          ++admitted_since_heartbeat;
          seen_admissions.push_back(now);
        }
        break;
      }
      case 4: {
        const std::string& topic = kTopics[in.byte() % kTopics.size()];
        if (op & 0x40) {
          (void)router.subscribe(topic, now, out);
        } else {
          router.unsubscribe(topic, now, out);
        }
        break;
      }
      case 5: router.add_explicit_peer(peer, out); break;
      case 6:
        // connected mirrors the router's peer set, so this case removes and re-adds the peer in
        // turn.
        if (connected[p]) {
          router.remove_peer(peer);
        } else {
          router.add_peer(peer, op & 0x40, out);
        }
        connected[p] = !connected[p];
        break;
      // Bits of what pick the parts: 1 GRAFT, 2 PRUNE, 4 a backoff, 8 IHAVE with up to 23 ids, 16
      // IWANT with up to 7 ids.
      case 7: {  // control: GRAFT, PRUNE, IHAVE of known and unknown ids, IWANT
        proto::gossipsub::RPC rpc;
        auto* control = rpc.mutable_control();
        const std::string& topic = kTopics[in.byte() % kTopics.size()];
        const std::uint8_t what = in.byte();
        if (what & 1) control->add_graft()->set_topicid(topic);
        if (what & 2) {
          auto* prune = control->add_prune();
          prune->set_topicid(topic);
          if (what & 4) prune->set_backoff(in.byte());
        }
        if (what & 8) {
          auto* ihave = control->add_ihave();
          ihave->set_topicid(topic);
          for (std::size_t n = in.byte() % 24; n > 0; --n) ihave->add_messageids(id_of(in));
        }
        if (what & 16) {
          auto* iwant = control->add_iwant();
          for (std::size_t n = in.byte() % 8; n > 0; --n) iwant->add_messageids(id_of(in));
        }
        router.handle_rpc(peer, rpc, now, out);
        break;
      }
    }
    check_output();
  }

  // The id of a message of one of the peers or of ours, or a few raw bytes.
  std::string id_of(Input& in) {
    const std::uint8_t b = in.byte();
    // A byte under 16 gives that many raw bytes; otherwise b modulo 9 picks the author as message
    // does, so the id can match a message sent or published earlier.
    if (b < 16) return in.bytes(b);
    const Keypair& author = b % (kPeers + 1) == kPeers ? own : peers[b % (kPeers + 1)];
    const auto id = MessageId::of(author.peer_id(), seqno_bytes(in.byte() % 16));
    return {reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()};
  }

  const Keypair& own = own_key();
  const std::vector<Keypair>& peers = peer_keys();
  std::array<bool, kPeers> connected{};
  Router router;
  Output out;
  // The clock starts one hour after TimePoint{} and only moves forward, in heartbeat steps.
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::vector<std::uint8_t> scratch;
  std::size_t admitted_since_heartbeat = 0;
  std::deque<std::size_t> windows;
  std::deque<TimePoint> seen_admissions;
};

}  // namespace

// A fresh fixture per input means only the static keys are shared between inputs; each step reads
// its op byte, so the loop ends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture f;
  Input in{data, size};
  while (!in.empty()) f.step(in);
  return 0;
}
