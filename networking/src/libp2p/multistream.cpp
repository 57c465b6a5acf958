/*
 * Implements both roles of multistream-select over byte buffers. Messages are
 * varint-length-prefixed text ending in a line feed; read_message cuts one out and next_message
 * also demands that the first be the header. Dialer sends the header and its first proposal, then
 * moves to its next proposal on each "na" until one is echoed or the list runs out; Listener
 * echoes the header and answers each proposal with an echo or "na". Each receive call resets
 * `consumed` and counts only whole messages, so the caller must drop those bytes and pass the
 * rest, together with new bytes, on the next call.
 */
#include "networking/libp2p/multistream.hpp"

#include "networking/libp2p/varint.hpp"

namespace networking::libp2p::multistream {

namespace {

enum class Read : std::uint8_t { message, header, incomplete, invalid };

// Takes one message off the front of `in`: its text without the line feed.
Read read_message(std::span<const std::uint8_t> in, std::size_t& length, std::string_view& text,
                  std::string& error) {
  // A prefix split across reads comes back incomplete and is read again on the next call.
  const VarintRead prefix = read_varint(in);
  if (prefix.status == VarintStatus::incomplete) return Read::incomplete;
  if (prefix.status == VarintStatus::invalid) {
    error = "message length is not a varint";
    return Read::invalid;
  }
  // The length counts the line feed, so zero cannot be a valid message; refusing it also keeps
  // start[body - 1] inside the buffer.
  if (prefix.value == 0 || prefix.value > kMaxMessageBytes) {
    error = prefix.value == 0 ? "empty message"
                              : "message longer than " + std::to_string(kMaxMessageBytes) + " bytes";
    return Read::invalid;
  }
  const std::size_t body = static_cast<std::size_t>(prefix.value);
  if (in.size() - prefix.length < body) return Read::incomplete;
  const auto* start = reinterpret_cast<const char*>(in.data() + prefix.length);
  if (start[body - 1] != '\n') {
    error = "message does not end with a line feed";
    return Read::invalid;
  }
  // text points into `in` and is only valid while the caller's buffer is.
  text = std::string_view(start, body - 1);
  length = prefix.length + body;
  return Read::message;
}

// Takes the next message off `in` from `consumed` on, which it advances: the header, which
// must come first, or a message's text.
Read next_message(std::span<const std::uint8_t> in, std::size_t& consumed, bool& header_seen,
                  std::string_view& text, std::string& error) {
  std::size_t length = 0;
  const Read read = read_message(in.subspan(consumed), length, text, error);
  if (read != Read::message) return read;
  consumed += length;
  // header_seen belongs to the caller's object, so the header check is done once per negotiation,
  // across calls.
  if (header_seen) return Read::message;
  if (text != kProtocolId) {
    error = "unexpected header \"" + std::string(text) + "\"";
    return Read::invalid;
  }
  header_seen = true;
  return Read::header;
}

}  // namespace

void append_message(std::vector<std::uint8_t>& out, std::string_view text) {
  // The prefix counts the line feed. Example: "na" is written as 3, 'n', 'a', '\n'.
  append_varint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

Dialer::Dialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

void Dialer::start(std::vector<std::uint8_t>& out) {
  append_message(out, kProtocolId);
  // Needs at least one proposal: protocols_[0] is read without a check.
  append_message(out, protocols_[current_]);
}

Outcome Dialer::receive(std::span<const std::uint8_t> in, std::size_t& consumed,
                        std::vector<std::uint8_t>& out) {
  consumed = 0;
  for (;;) {
    std::string_view text;
    const Read read = next_message(in, consumed, header_seen_, text, error_);
    if (read == Read::incomplete) return Outcome::pending;
    if (read == Read::invalid) return Outcome::failed;
    // The listener's header and its answer may arrive in the same buffer; the loop handles both in
    // one call.
    if (read == Read::header) continue;
    if (text == protocols_[current_]) return Outcome::agreed;
    if (text != kNotAvailable) {
      error_ = "unexpected answer \"" + std::string(text) + "\" to \"" + protocols_[current_] + "\"";
      return Outcome::failed;
    }
    if (++current_ == protocols_.size()) {
      // current_ is moved back to the last proposal so protocol() stays inside the vector after a
      // decline.
      current_ = protocols_.size() - 1;
      error_ = "no proposed protocol is supported";
      return Outcome::declined;
    }
    // Only one proposal is outstanding at a time: the next is sent after each "na".
    append_message(out, protocols_[current_]);
  }
}

Listener::Listener(std::function<bool(std::string_view)> supports)
    : supports_(std::move(supports)) {}

Outcome Listener::receive(std::span<const std::uint8_t> in, std::size_t& consumed,
                          std::vector<std::uint8_t>& out) {
  consumed = 0;
  for (;;) {
    std::string_view text;
    const Read read = next_message(in, consumed, header_seen_, text, error_);
    if (read == Read::incomplete) return Outcome::pending;
    if (read == Read::invalid) return Outcome::failed;
    if (read == Read::header) {
      append_message(out, kProtocolId);
      continue;
    }
    // The "na" answer and the header name are never accepted as protocols, whatever supports_
    // returns.
    if (text != kNotAvailable && text != kProtocolId && supports_(text)) {
      // Copied because text is a view into the caller's buffer.
      protocol_ = std::string(text);
      append_message(out, text);
      return Outcome::agreed;
    }
    // After a refusal the loop keeps reading, since the dialer may send another proposal in the
    // same buffer.
    append_message(out, kNotAvailable);
  }
}

}  // namespace networking::libp2p::multistream
