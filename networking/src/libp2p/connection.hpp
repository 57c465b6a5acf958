// One upgraded connection: a byte stream secured with Noise and multiplexed with Yamux.
//
// A Connection lives on a strand of its own. Its reader coroutine opens Noise frames in place
// and feeds the Yamux session; its writer coroutine gathers the frames the session queued
// into as few Noise frames as fit, seals them in place and writes them in one go. Streams
// (stream.hpp) reach it from any executor by hopping onto its strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "networking/libp2p/byte_stream.hpp"
#include "networking/libp2p/multiaddr.hpp"
#include "networking/libp2p/multistream.hpp"
#include "networking/libp2p/noise.hpp"
#include "networking/libp2p/stream.hpp"
#include "networking/libp2p/yamux.hpp"

namespace platform {
class Waiter;
}

namespace networking::libp2p {

struct ConnectionConfig {
  // TCP connect, Noise and Yamux together; also the limit for negotiating one stream.
  std::chrono::milliseconds upgrade_timeout = std::chrono::seconds(10);
  // A connection without streams for this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  // Inbound streams still agreeing on their protocol; a SYN beyond it is reset.
  std::size_t max_negotiating_inbound_streams = 128;
  yamux::Config yamux;
};

// Plaintext queued for sending beyond which stream writes wait (and the reader stops reading
// once control frames alone pile up to four times as much).
inline constexpr std::size_t kMaxQueuedPlaintext = 1024 * 1024;
// Room for the reads of the running connection: two full Noise frames and more.
inline constexpr std::size_t kReadBufferSize = 256 * 1024;

struct ConnectionInfo {
  ConnectionId id = 0;
  PeerId peer;
  Multiaddr local_address;
  Multiaddr remote_address;
  bool outbound = false;  // we dialed
};

// Told of what happens on a started connection, on the connection's strand.
class ConnectionOwner {
 public:
  virtual void on_inbound_stream(const std::shared_ptr<Connection>& connection, Stream stream) = 0;
  // Once, whatever ended the connection; `cause` is empty after a local close().
  virtual void on_connection_closed(const std::shared_ptr<Connection>& connection,
                                    const std::string& cause) = 0;

 protected:
  ~ConnectionOwner() = default;
};

class Connection final : public std::enable_shared_from_this<Connection>, private yamux::Output {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // `stream` belongs to `strand`'s executor; everything below but open_stream(), close() and
  // the accessors runs on the strand.
  Connection(Strand strand, std::unique_ptr<ByteStream> stream, ConnectionId id, bool outbound,
             Multiaddr local_address, Multiaddr remote_address,
             std::shared_ptr<const noise::LocalIdentity> identity, ConnectionConfig config);
  ~Connection();

  // Starts the upgrade deadline; when it passes, the byte stream is closed.
  void start_deadline();
  // multistream-select (/noise), Noise, multistream-select (/yamux/1.0.0) inside it. The
  // dialer proposes each protocol together with the data that follows it, without waiting for
  // the answer; a dialer with `expected_peer` refuses any other peer. Returns an empty text
  // on success, otherwise why it failed (the byte stream is then closed).
  boost::asio::awaitable<std::string> upgrade(std::optional<PeerId> expected_peer);
  // Runs the upgraded connection: `inbound_protocols` are the protocols inbound streams may
  // choose.
  void start(std::weak_ptr<ConnectionOwner> owner,
             std::shared_ptr<const std::vector<std::string>> inbound_protocols);

  // After a successful upgrade; immutable from then on, so readable from any thread.
  const ConnectionInfo& info() const noexcept { return *info_; }
  const Strand& strand() const noexcept { return strand_; }

  // Opens a stream and agrees with the peer on the first of `protocols` it supports. Any
  // executor; completes on the caller's.
  boost::asio::awaitable<Stream> open_stream(std::vector<std::string> protocols,
                                             boost::system::error_code& error);
  // Ends the connection (GoAway, then the socket closes once queued frames are out). Any
  // thread.
  void close();
  // Closes the byte stream at once, which ends an upgrade in progress. Any thread.
  void abort();

  // Before the upgrade: the byte stream (to connect it) and our end's address once known.
  ByteStream& byte_stream() noexcept { return *stream_; }
  void set_local_address(Multiaddr address) { local_address_ = std::move(address); }
  bool timed_out() const noexcept { return timed_out_; }

 private:
  friend class Stream;

  struct ReadRequest {
    platform::Waiter* waiter;
    std::span<std::uint8_t> out;
    std::vector<std::uint8_t>* chunk;  // set for read_chunk
    std::size_t* count;
    boost::system::error_code* error;
  };
  struct WriteRequest {
    platform::Waiter* waiter;
    std::span<const std::uint8_t> data;
    boost::system::error_code* error;
    bool fin = false;  // end our direction with the last of `data`
    bool fin_sent = false;
  };
  struct OpenRequest {
    platform::Waiter* waiter;
    std::uint32_t* id;
    boost::system::error_code* error;
  };
  // What waits on one stream.
  struct Slot {
    std::optional<ReadRequest> read;
    std::optional<WriteRequest> write;
    std::unique_ptr<boost::asio::steady_timer> deadline;
    bool timed_out = false;
  };
  // A wake-up for one coroutine of this strand.
  class Signal {
   public:
    boost::asio::awaitable<void> wait();
    void notify();

   private:
    platform::Waiter* waiter_ = nullptr;
    bool pending_ = false;
  };

  // yamux::Output: frames go straight into the queued Noise frames.
  void write(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) override;

  // Upgrade steps.
  boost::asio::awaitable<bool> read_more(boost::system::error_code& error);
  boost::asio::awaitable<bool> send_raw(std::span<const std::uint8_t> bytes, std::string& why);
  boost::asio::awaitable<std::string> upgrade_as_dialer(std::optional<PeerId> expected_peer);
  boost::asio::awaitable<std::string> upgrade_as_listener();
  std::span<std::uint8_t> unread() noexcept;

  // The running connection.
  // The coroutines of a started connection; `self` in their frames keeps it alive. (Plain
  // functions: g++ 12 loses the by-value parameters of coroutine lambdas.)
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
  static boost::asio::awaitable<void> negotiate_inbound(std::shared_ptr<Connection> self,
                                                        std::uint32_t id);
  boost::asio::awaitable<void> read_frames();
  boost::asio::awaitable<void> write_frames();
  boost::asio::awaitable<void> negotiate(std::uint32_t id);
  bool open_frames();
  void feed(std::span<const std::uint8_t> plaintext);
  void handle_events();
  void shutdown(std::string cause);
  void update_idle();

  // Stream operations, on the strand.
  void begin_read(std::uint32_t id, const ReadRequest& request);
  void begin_write(std::uint32_t id, const WriteRequest& request);
  void begin_open(const OpenRequest& request);
  bool try_read(std::uint32_t id, Slot& slot);
  bool try_write(std::uint32_t id, Slot& slot);
  void retry_writes();
  void retry_opens();
  void fail_slot(Slot& slot, boost::system::error_code error);
  void close_stream(std::uint32_t id);
  void reset_stream(std::uint32_t id);
  void release_stream(std::uint32_t id);
  void arm_deadline(std::uint32_t id);
  void disarm_deadline(std::uint32_t id);

  Strand strand_;
  std::unique_ptr<ByteStream> stream_;
  ConnectionConfig config_;
  std::shared_ptr<const noise::LocalIdentity> identity_;
  ConnectionId id_;
  bool outbound_;
  Multiaddr local_address_;
  Multiaddr remote_address_;
  std::optional<ConnectionInfo> info_;

  boost::asio::steady_timer deadline_;
  bool timed_out_ = false;
  boost::asio::steady_timer idle_timer_;
  bool idle_armed_ = false;

  // Received bytes not yet taken, in [read_start_, read_end_).
  // Not zeroed: only what reads fill is ever looked at.
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::size_t read_start_ = 0;
  std::size_t read_end_ = 0;

  noise::Transport transport_;
  noise::FrameBuffer queued_;   // plaintext the writer has not taken yet
  noise::FrameBuffer sending_;  // sealed frames being written
  bool writing_ = false;
  Signal writer_wakeup_;
  Signal writer_drained_;

  std::unique_ptr<yamux::Session> session_;
  std::vector<yamux::Event> events_;
  // The dialer's lazy Yamux proposal, until the listener's answer is read.
  std::unique_ptr<multistream::Dialer> muxer_answer_;
  std::vector<std::uint8_t> muxer_answer_bytes_;
  // Plaintext that came after the listener's Yamux agreement, for the session.
  std::vector<std::uint8_t> early_plaintext_;

  std::weak_ptr<ConnectionOwner> owner_;
  std::shared_ptr<const std::vector<std::string>> inbound_protocols_;
  std::unordered_map<std::uint32_t, Slot> slots_;
  std::deque<OpenRequest> opens_;
  std::vector<std::uint32_t> waiting_for_room_;
  std::size_t negotiating_ = 0;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace networking::libp2p
