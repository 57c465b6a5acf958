/*
 * Encodes gossipsub RPCs by hand in protobuf wire form. A published message is sized first with
 * message_size and field_size, and then written once into a frame whose varint length prefix and
 * reserved capacity both come from that size. signed_bytes writes the same unsigned fields after
 * the signing prefix. RpcWriter queues each subscription and control entry already encoded, and
 * splits IHAVE and IWANT id lists using max_entry_body. finish then packs the queue into frames of
 * at most max_rpc_ bytes each, with the top-level RPC fields first and the control entries wrapped
 * in one ControlMessage field after them.
 */
#include "networking/libp2p/gossipsub/rpc.hpp"

#include "networking/libp2p/varint.hpp"

namespace networking::libp2p::gossipsub {

namespace {

// Protobuf wire types: 0 is a varint and 2 is a length-delimited field.
constexpr std::uint8_t kVarint = 0;
constexpr std::uint8_t kLengthDelimited = 2;

// Field numbers, as gossipsub.proto has them.
namespace rpc_field {
constexpr std::uint32_t subscriptions = 1, publish = 2, control = 3;
}
namespace sub_field {
constexpr std::uint32_t subscribe = 1, topic = 2;
}
namespace message_field {
constexpr std::uint32_t from = 1, data = 2, seqno = 3, topic = 4, signature = 5, key = 6;
}
namespace control_field {
constexpr std::uint32_t ihave = 1, iwant = 2, graft = 3, prune = 4;
}
namespace ihave_field {
constexpr std::uint32_t topic = 1, ids = 2;
}
namespace iwant_field {
constexpr std::uint32_t ids = 1;
}
namespace graft_field {
constexpr std::uint32_t topic = 1;
}
namespace prune_field {
constexpr std::uint32_t topic = 1, backoff = 3;
}

// The largest a length prefix inside an RPC can be: its body is below 2^35 bytes.
constexpr std::size_t kMaxInnerVarint = 5;

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void put_tag(std::vector<std::uint8_t>& out, std::uint32_t field, std::uint8_t wire_type) {
  // The tag is the field number shifted left by three, ORed with the wire type. For example, field
  // 2 as length-delimited gives (2<<3)|2 = 0x12, which is one byte because every field number here
  // is below 16.
  append_varint(out, (std::uint64_t{field} << 3) | wire_type);
}

void put_bytes(std::vector<std::uint8_t>& out, std::uint32_t field, std::span<const std::uint8_t> bytes) {
  put_tag(out, field, kLengthDelimited);
  append_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_varint(std::vector<std::uint8_t>& out, std::uint32_t field, std::uint64_t value) {
  put_tag(out, field, kVarint);
  append_varint(out, value);
}

// One length-delimited field of `size` bytes, tag included (every tag here is one byte).
std::size_t field_size(std::size_t size) noexcept { return 1 + varint_length(size) + size; }

// Must count exactly what put_unsigned_message and message_frame write, under the same conditions.
// For example, from 38, data 100, seqno 8 and topic 5 bytes give 40+102+10+7 = 159.
std::size_t message_size(const MessageFields& m) noexcept {
  std::size_t size = 0;
  if (!m.from.empty()) size += field_size(m.from.size());
  if (m.has_data) size += field_size(m.data.size());
  if (!m.seqno.empty()) size += field_size(m.seqno.size());
  // The topic is written unconditionally, so an empty topic still costs 2 bytes: its tag and a
  // zero length.
  size += field_size(m.topic.size());
  if (!m.signature.empty()) size += field_size(m.signature.size());
  if (!m.key.empty()) size += field_size(m.key.size());
  return size;
}

void put_unsigned_message(std::vector<std::uint8_t>& out, const MessageFields& m) {
  if (!m.from.empty()) put_bytes(out, message_field::from, m.from);
  // Uses has_data rather than emptiness, so an absent data field stays absent and a present empty
  // one is written as a tag plus zero length, as the signer saw it.
  if (m.has_data) put_bytes(out, message_field::data, m.data);
  if (!m.seqno.empty()) put_bytes(out, message_field::seqno, m.seqno);
  put_bytes(out, message_field::topic, bytes_of(m.topic));
}

}  // namespace

void signed_bytes(const MessageFields& message, std::vector<std::uint8_t>& out) {
  // assign discards anything `out` held before.
  out.assign(kSignaturePrefix.begin(), kSignaturePrefix.end());
  put_unsigned_message(out, message);
}

std::size_t message_rpc_size(const MessageFields& message) noexcept {
  // Adds the publish field's tag and length. For example, a body of 159 bytes needs a 2-byte
  // varint, giving 1+2+159 = 162.
  return field_size(message_size(message));
}

Frame message_frame(const MessageFields& message) {
  const std::size_t body = message_size(message);
  const std::size_t rpc = field_size(body);
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  // The reserve is exact when message_size agrees with the writes below, so the frame is built
  // without reallocating.
  out->reserve(varint_length(rpc) + rpc);
  append_varint(*out, rpc);
  // The publish tag and body length are written by hand so the message fields go straight into the
  // frame, without building a separate buffer first.
  put_tag(*out, rpc_field::publish, kLengthDelimited);
  append_varint(*out, body);
  put_unsigned_message(*out, message);
  // Signature (field 5) and key (field 6) follow fields 1 to 4 to keep number order, and are left
  // out of signed_bytes.
  if (!message.signature.empty()) put_bytes(*out, message_field::signature, message.signature);
  if (!message.key.empty()) put_bytes(*out, message_field::key, message.key);
  return out;
}

// ---- control messages ----------------------------------------------------------------------

void RpcWriter::add(bool control, std::uint32_t field, const std::vector<std::uint8_t>& body) {
  // An entry holds its tag, length and body; `control` decides in finish whether it sits inside
  // the ControlMessage or at the RPC's top level.
  Entry entry{control, {}};
  put_bytes(entry.bytes, field, body);
  entries_.push_back(std::move(entry));
}

void RpcWriter::subscription(bool subscribe, std::string_view topic) {
  std::vector<std::uint8_t> body;
  // The subscribe flag goes out as varint 1 or 0.
  put_varint(body, sub_field::subscribe, subscribe ? 1 : 0);
  put_bytes(body, sub_field::topic, bytes_of(topic));
  add(false, rpc_field::subscriptions, body);
}

void RpcWriter::graft(std::string_view topic) {
  std::vector<std::uint8_t> body;
  put_bytes(body, graft_field::topic, bytes_of(topic));
  add(true, control_field::graft, body);
}

void RpcWriter::prune(std::string_view topic, std::optional<std::uint64_t> backoff) {
  std::vector<std::uint8_t> body;
  put_bytes(body, prune_field::topic, bytes_of(topic));
  // With no backoff, field 3 is left out entirely.
  if (backoff) put_varint(body, prune_field::backoff, *backoff);
  add(true, control_field::prune, body);
}

namespace {

// The body of one control entry may take this much: the entry's own tag and length, and the
// RPC's control field around it, must still fit.
std::size_t max_entry_body(std::size_t max_rpc) noexcept {
  // Allows a one-byte tag and a length varint of up to 5 bytes, twice: once for the entry's own
  // field and once for the RPC's control field. For example, max_rpc 1000 leaves 988. A max_rpc of
  // 12 or less yields 0.
  const std::size_t overhead = 2 * (1 + kMaxInnerVarint);
  return max_rpc > overhead ? max_rpc - overhead : 0;
}

}  // namespace

void RpcWriter::ihave(std::string_view topic, std::span<const MessageId> ids) {
  const std::size_t limit = max_entry_body(max_rpc_);
  std::vector<std::uint8_t> body;
  auto start = [&] {
    body.clear();
    put_bytes(body, ihave_field::topic, bytes_of(topic));
  };
  start();
  // empty_size is the topic alone. A split happens only once at least one id has been added, so
  // every entry carries at least one id, even when that id alone is over the limit.
  const std::size_t empty_size = body.size();
  for (const MessageId& id : ids) {
    if (body.size() + field_size(id.bytes().size()) > limit && body.size() > empty_size) {
      add(true, control_field::ihave, body);
      start();
    }
    put_bytes(body, ihave_field::ids, id.bytes());
  }
  // With no ids, no entry is added at all.
  if (body.size() > empty_size) add(true, control_field::ihave, body);
}

void RpcWriter::iwant(std::span<const MessageId> ids) {
  const std::size_t limit = max_entry_body(max_rpc_);
  std::vector<std::uint8_t> body;
  for (const MessageId& id : ids) {
    // Same splitting as ihave, without a topic, so an empty body means nothing has been added yet.
    if (body.size() + field_size(id.bytes().size()) > limit && !body.empty()) {
      add(true, control_field::iwant, body);
      body.clear();
    }
    put_bytes(body, iwant_field::ids, id.bytes());
  }
  if (!body.empty()) add(true, control_field::iwant, body);
}

void RpcWriter::finish(std::vector<Frame>& out) {
  std::vector<std::uint8_t> top;      // fields of RPC
  std::vector<std::uint8_t> control;  // fields of ControlMessage
  // The top-level bytes, plus one control field wrapping the control bytes when there are any.
  auto total = [&](std::size_t top_size, std::size_t control_size) {
    return top_size + (control_size > 0 ? field_size(control_size) : 0);
  };
  auto flush = [&] {
    // Writes no frame when nothing is pending, so finish with no entries, or with every entry
    // dropped, appends nothing.
    if (top.empty() && control.empty()) return;
    const std::size_t size = total(top.size(), control.size());
    auto frame = std::make_shared<std::vector<std::uint8_t>>();
    frame->reserve(varint_length(size) + size);
    // The prefix is not counted in `size`, so max_rpc_ bounds the bytes after it.
    append_varint(*frame, size);
    frame->insert(frame->end(), top.begin(), top.end());
    if (!control.empty()) put_bytes(*frame, rpc_field::control, control);
    out.push_back(std::move(frame));
    top.clear();
    control.clear();
  };
  for (const Entry& entry : entries_) {
    const std::size_t n = entry.bytes.size();
    // An entry that cannot fit even in an empty RPC is dropped.
    if (total(entry.control ? 0 : n, entry.control ? n : 0) > max_rpc_) continue;
    // Emits the current frame first if this entry would push it past the limit. Order is kept
    // within the top-level and control groups, but each frame writes its top-level fields before
    // the control field.
    if (total(top.size() + (entry.control ? 0 : n), control.size() + (entry.control ? n : 0)) > max_rpc_) {
      flush();
    }
    auto& into = entry.control ? control : top;
    into.insert(into.end(), entry.bytes.begin(), entry.bytes.end());
  }
  flush();
  // Clearing lets the same writer collect the next batch.
  entries_.clear();
}

}  // namespace networking::libp2p::gossipsub
