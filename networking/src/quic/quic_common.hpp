// What every QUIC connection of ours needs around ngtcp2 and GnuTLS, client or server: the
// clock, randomness, the crypto callbacks, paths, the texts of failures, the TLS session
// handle, and datagram I/O in batches.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

struct msghdr;

namespace networking::quic {

// ngtcp2's clock: nanoseconds of the steady clock.
ngtcp2_tstamp quic_now() noexcept;

inline ngtcp2_duration to_ngtcp2(std::chrono::nanoseconds duration) noexcept {
  return static_cast<ngtcp2_duration>(duration.count());
}

// Unpredictable bytes from GnuTLS; the signature of ngtcp2's rand callback.
void quic_random(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* = nullptr);

// The callbacks ngtcp2_crypto fills in for either side (packet protection, key updates,
// version negotiation) and our randomness; each side adds its own on top.
ngtcp2_callbacks crypto_callbacks() noexcept;

// A path for ngtcp2 that points into the two endpoints, which must outlive its use.
ngtcp2_path path_between(const boost::asio::ip::udp::endpoint& local,
                         boost::asio::ip::udp::endpoint& remote) noexcept;

// "closed by peer: application error 0x0: closing", from the peer's CONNECTION_CLOSE.
std::string describe_peer_close(const ngtcp2_connection_close_error& error);
// Our side's failure: ngtcp2's error, with the TLS alert when the handshake failed.
std::string describe_local_error(int liberr, std::uint8_t tls_alert);

struct TlsSessionDeleter {
  void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, TlsSessionDeleter>;

// The wake-up for ngtcp2's expiry. Setting a system timer costs a system call, and ngtcp2's
// expiry moves with nearly every packet (pacing, acknowledgement delays, loss detection), so a
// later expiry keeps the earlier wake-up: the handler then finds nothing due and the next
// arm() sets the right time. Lives on its connection's executor.
class ExpiryTimer {
 public:
  explicit ExpiryTimer(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Calls `on_expiry()` at `expiry` (ngtcp2's clock) or earlier; UINT64_MAX leaves the timer
  // as it is. The handler holds a weak handle of its connection and, once it knows the
  // connection is alive, calls fired() first.
  template <class Handler>
  void arm(ngtcp2_tstamp expiry, Handler&& on_expiry) {
    if (expiry == UINT64_MAX || (armed_ && expiry >= armed_at_)) return;
    armed_ = true;
    armed_at_ = expiry;
    timer_.expires_at(boost::asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([handler = std::forward<Handler>(on_expiry)](
                          const boost::system::error_code& ec) mutable {
      if (!ec) handler();  // otherwise re-armed earlier, or cancelled
    });
  }
  void fired() noexcept { armed_ = false; }
  void cancel() {
    armed_ = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  ngtcp2_tstamp armed_at_ = 0;
};

// Datagrams of one size (the last may be shorter) laid end to end, sent in one system call
// with UDP segmentation offload where the kernel has it, one by one otherwise.
class DatagramBatch {
 public:
  // Up to this many datagrams go out in one call.
  static constexpr std::size_t kMaxDatagrams = 64;
  static constexpr std::size_t kMaxDatagramSize = 1500;
  // One segmented send carries at most one UDP datagram's worth of payload; more fails with
  // EMSGSIZE.
  static constexpr std::size_t kMaxBatchBytes = 65507;

  // Room for the next datagram; commit() the bytes written there.
  std::span<std::uint8_t> next() noexcept { return {storage_ + used_ + carried_, kMaxDatagramSize}; }
  // Adds the datagram written at next(). Returns true when the batch must go out now: another
  // datagram of its size would not fit, this datagram is shorter than the ones before it (it
  // ends the batch), or longer (it waits, and starts the next batch once this one is out).
  bool commit(std::size_t size) noexcept;
  bool empty() const noexcept { return count_ == 0 && carried_ == 0; }
  void clear() noexcept { used_ = count_ = carried_ = 0; }

  // Sends the batch on a connected socket (to `to` when given) and empties it, keeping a
  // datagram that waits. Returns false when the socket's buffer is full; the batch is then
  // kept for a later try.
  bool send(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint* to = nullptr);

 private:
  bool send_batch(int fd, msghdr& message);

  std::uint8_t storage_[(kMaxDatagrams + 1) * kMaxDatagramSize];
  std::size_t used_ = 0;     // bytes of the batch
  std::size_t count_ = 0;    // datagrams in it
  std::size_t segment_ = 0;  // the size of its first datagram; every one but the last has it
  std::size_t carried_ = 0;  // a longer datagram after the batch, for the next one
};

// Reads up to kMaxDatagrams datagrams that are waiting on a socket, in one call, and hands
// each to `on_datagram(bytes, from)`. Returns the number read (0 when none waited or the socket
// failed; `error` then tells which). Longer datagrams than kMaxDatagramSize are dropped: our
// connections tell their peers so (max_udp_payload_size), and path MTU discovery stays below.
class DatagramReader {
 public:
  static constexpr std::size_t kMaxDatagrams = 64;
  static constexpr std::size_t kMaxDatagramSize = 2048;

  DatagramReader();
  ~DatagramReader();

  template <class OnDatagram>
  std::size_t read(boost::asio::ip::udp::socket& socket, boost::system::error_code& error,
                   OnDatagram&& on_datagram) {
    const std::size_t count = receive(socket, error);
    for (std::size_t i = 0; i < count; ++i) {
      if (!truncated(i)) on_datagram(datagram(i), sender(i));
    }
    return count;
  }

 private:
  std::size_t receive(boost::asio::ip::udp::socket& socket, boost::system::error_code& error);
  std::span<const std::uint8_t> datagram(std::size_t i) const noexcept;
  bool truncated(std::size_t i) const noexcept;
  boost::asio::ip::udp::endpoint sender(std::size_t i) const noexcept;

  struct Slots;
  std::unique_ptr<Slots> slots_;
};

}  // namespace networking::quic
