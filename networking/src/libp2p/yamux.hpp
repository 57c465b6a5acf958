// Yamux (/yamux/1.0.0): many streams over one ordered byte stream. The session is a state
// machine: bytes from the peer go in through receive(), frames to send come out through an
// Output, and what happened to streams comes back as events. It owns no socket and no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace networking::libp2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this window in both directions.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

// Limits of what a peer can make us hold, and how we send.
struct Config {
  // Data frames we send carry at most this much.
  std::uint32_t max_frame_data = 64 * 1024;
  // Streams open at once in both directions; a SYN beyond it is answered with RST.
  std::size_t max_streams = 512;
  // Streams we opened that the peer has not acknowledged; open_stream() waits beyond it.
  std::size_t max_ack_backlog = 256;
};

enum class Role : std::uint8_t { client, server };  // the client (dialer) uses odd stream ids

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };
enum Flag : std::uint16_t { syn = 1, ack = 2, fin = 4, rst = 8 };
enum class GoAwayCode : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

using StreamId = std::uint32_t;

// Where the session puts its frames: a header and, for data frames, the payload. The two
// parts are handed over together so that a writer never sends a header without its body.
class Output {
 public:
  virtual void write(std::span<const std::uint8_t> header,
                     std::span<const std::uint8_t> payload) = 0;

 protected:
  ~Output() = default;
};

struct Event {
  enum class Type : std::uint8_t {
    inbound_stream,  // the peer opened `stream`
    readable,        // data or the peer's FIN arrived on `stream`
    writable,        // `stream`'s send window grew from zero
    reset,           // the peer reset `stream`
    acked,           // the peer acknowledged `stream`: room in the ACK backlog
    go_away,         // the peer ends the session (`code`)
  };
  Type type;
  StreamId stream = 0;
  GoAwayCode code = GoAwayCode::normal;

  friend bool operator==(const Event&, const Event&) = default;
};

// Why open_stream() gave nothing.
enum class OpenRefusal : std::uint8_t { too_many_streams, ack_backlog_full, going_away, ids_exhausted };

// One session. Not synchronised: its owner calls it from one strand.
class Session {
 public:
  Session(Role role, Config config, Output& output);

  // Feeds the peer's bytes (any split). Events go to `events`. False once the peer broke
  // the protocol: a GoAway with a protocol error has been sent, error() says why, and the
  // session takes nothing more.
  bool receive(std::span<const std::uint8_t> bytes, std::vector<Event>& events);
  const std::string& error() const { return error_; }
  bool failed() const { return failed_; }

  // Opens a stream (its SYN is sent at once), or tells why not.
  std::optional<StreamId> open_stream(OpenRefusal* refusal = nullptr);

  // Sends up to the stream's send window of `data`; returns the bytes taken (0 when the
  // window is closed, or the stream is closed for writing or reset). With `fin`, when all of
  // `data` fits, a FIN frame right behind it, in the same output, ends our direction.
  std::size_t write(StreamId id, std::span<const std::uint8_t> data, bool fin = false);
  // Copies received bytes out; returns how many. Each byte taken opens the peer's window
  // again, in window updates of at least half the window.
  std::size_t read(StreamId id, std::span<std::uint8_t> out);
  // Swaps every received byte into `out` (cleared first), so the payload is copied once.
  void take(StreamId id, std::vector<std::uint8_t>& out);
  // Ends our direction (FIN).
  void close(StreamId id);
  // Drops the stream at once (RST) and what it holds.
  void reset(StreamId id);
  // The owner is done with the stream: it is reset unless both directions have ended, then
  // forgotten. A stream left half-open would let the peer keep it, and write into it up to its
  // window, for the life of the session. An owner that wrote an answer and must not have it
  // overtaken by the RST waits for the peer's FIN before it lets go.
  void release(StreamId id);

  // Ends the session from our side.
  void go_away(GoAwayCode code);

  struct StreamView {
    std::size_t readable = 0;       // bytes waiting to be read
    std::uint32_t send_window = 0;  // bytes we may send now
    bool remote_closed = false;     // the peer sent FIN
    bool local_closed = false;      // we sent FIN
    bool reset = false;
  };
  // Nothing for a stream this session does not know (never opened, or released).
  std::optional<StreamView> stream(StreamId id) const;
  std::size_t stream_count() const { return streams_.size(); }
  std::size_t ack_backlog() const { return ack_backlog_; }
  bool going_away() const { return local_go_away_ || remote_go_away_; }

 private:
  struct Stream {
    std::uint32_t send_window = kInitialWindow;
    std::uint32_t receive_window = kInitialWindow;  // what the peer may still send
    std::uint32_t consumed = 0;                     // taken since the last window update
    std::vector<std::uint8_t> buffer;               // received, not yet read from `offset`
    std::size_t offset = 0;
    bool outbound = false;
    bool acked = false;      // outbound: the peer sent ACK
    bool send_ack = false;   // inbound: our next frame carries ACK
    bool local_closed = false;
    bool remote_closed = false;
    bool reset = false;
  };

  void send_header(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length);
  std::uint16_t first_frame_flags(Stream& stream);
  void consumed(StreamId id, Stream& stream, std::size_t bytes);
  bool fail(std::string why);
  bool on_header(std::vector<Event>& events);
  void finish_frame(std::vector<Event>& events);
  void apply_end_flags(StreamId id, Stream& stream, std::uint16_t flags, std::vector<Event>& events);
  void drop_from_backlog(Stream& stream);

  Role role_;
  Config config_;
  Output& output_;
  std::unordered_map<StreamId, Stream> streams_;
  StreamId next_id_;
  std::size_t ack_backlog_ = 0;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  bool failed_ = false;
  std::string error_;

  // The frame being read: its header, then how much of its data is still to come.
  std::uint8_t header_[kHeaderSize];
  std::size_t header_fill_ = 0;
  bool in_body_ = false;
  std::uint16_t flags_ = 0;
  StreamId stream_id_ = 0;
  std::uint32_t body_left_ = 0;
  bool body_discarded_ = false;  // data for a stream we no longer keep
};

}  // namespace networking::libp2p::yamux
