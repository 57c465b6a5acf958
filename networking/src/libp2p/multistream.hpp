// multistream-select 1.0: agreeing on the protocol of a connection or stream. Both roles are
// state machines over bytes; the caller moves the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace networking::libp2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// One message: a varint length, then the text and a line feed. Longer messages end the
// negotiation (protocol names are short; the cap keeps a peer from making us buffer).
inline constexpr std::size_t kMaxMessageBytes = 1024;

// Appends one message holding `text` (without its line feed).
void append_message(std::vector<std::uint8_t>& out, std::string_view text);

enum class Outcome : std::uint8_t {
  pending,   // more bytes are needed
  agreed,    // protocol() is the agreed protocol
  declined,  // the listener refused every proposal
  failed,    // the peer broke the protocol; error() says how
};

// The side that proposes. It sends the header and its first proposal together; with one
// proposal (a lazy dialer) the caller may send its first data right after them, before any
// answer, and reads the answer later through receive().
class Dialer {
 public:
  // Proposals in order of preference; at least one.
  explicit Dialer(std::vector<std::string> protocols);

  // The header and the first proposal.
  void start(std::vector<std::uint8_t>& out);
  // Feeds the listener's bytes from the start of what has not been consumed yet. `consumed`
  // counts the bytes that belonged to the negotiation; after agreed, the rest belongs to the
  // next layer. Further proposals go to `out`.
  Outcome receive(std::span<const std::uint8_t> in, std::size_t& consumed,
                  std::vector<std::uint8_t>& out);

  const std::string& protocol() const { return protocols_[current_]; }
  const std::string& error() const { return error_; }

 private:
  std::vector<std::string> protocols_;
  std::size_t current_ = 0;
  bool header_seen_ = false;
  std::string error_;
};

// The side that answers: the header back, then the echo of a supported proposal or "na".
class Listener {
 public:
  explicit Listener(std::function<bool(std::string_view)> supports);

  Outcome receive(std::span<const std::uint8_t> in, std::size_t& consumed,
                  std::vector<std::uint8_t>& out);

  const std::string& protocol() const { return protocol_; }
  const std::string& error() const { return error_; }

 private:
  std::function<bool(std::string_view)> supports_;
  bool header_seen_ = false;
  std::string protocol_;
  std::string error_;
};

}  // namespace networking::libp2p::multistream
