#include "networking/quic/quic_common.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace networking::quic {

namespace asio = boost::asio;
using asio::ip::udp;

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

// Cleared for the process once the kernel refuses segmentation offload.
std::atomic<bool> segmentation_works{true};

}  // namespace

ngtcp2_tstamp quic_now() noexcept {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void quic_random(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

ngtcp2_callbacks crypto_callbacks() noexcept {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.rand = quic_random;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

ngtcp2_path path_between(const udp::endpoint& local, udp::endpoint& remote) noexcept {
  return ngtcp2_path{
      {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data())),
       static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
      nullptr};
}

std::string describe_peer_close(const ngtcp2_connection_close_error& error) {
  const char* kind = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                         ? "application"
                         : "transport";
  auto text = fmt::format("closed by peer: {} error 0x{:x}", kind, error.error_code);
  if (error.reasonlen > 0) {
    text += ": ";
    text.append(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  }
  return text;
}

std::string describe_local_error(int liberr, std::uint8_t tls_alert) {
  switch (liberr) {
    case NGTCP2_ERR_CRYPTO:
      if (tls_alert != 0) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(tls_alert));
        return fmt::format("the cryptographic handshake failed: TLS alert {}: {}", tls_alert,
                           name ? name : "unknown alert");
      }
      return "the cryptographic handshake failed";
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return "handshake timed out";
    case NGTCP2_ERR_IDLE_CLOSE:
      return "timed out";
    default:
      return fmt::format("QUIC error: {}", ngtcp2_strerror(liberr));
  }
}

bool DatagramBatch::commit(std::size_t size) noexcept {
  if (count_ > 0 && size > segment_) {
    carried_ = size;  // segmentation would cut it at the batch's size
    return true;
  }
  if (count_ == 0) segment_ = size;
  used_ += size;
  ++count_;
  return count_ == kMaxDatagrams || size < segment_ || used_ + segment_ > kMaxBatchBytes;
}

bool DatagramBatch::send(udp::socket& socket, const udp::endpoint* to) {
  if (count_ > 0) {
    msghdr message{};
    if (to != nullptr) {
      message.msg_name = const_cast<void*>(static_cast<const void*>(to->data()));
      message.msg_namelen = static_cast<socklen_t>(to->size());
    }
    if (!send_batch(socket.native_handle(), message)) return false;
  }
  // The datagram that waited starts the next batch.
  if (carried_ > 0) {
    std::memmove(storage_, storage_ + used_, carried_);
    segment_ = used_ = carried_;
    count_ = 1;
    carried_ = 0;
  } else {
    used_ = count_ = 0;
  }
  return true;
}

bool DatagramBatch::send_batch(int fd, msghdr& message) {
  if (count_ > 1 && segmentation_works.load(std::memory_order_relaxed)) {
    iovec vector{storage_, used_};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(segment_);
    std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    if (::sendmsg(fd, &message, 0) >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) {
      return true;  // the path refused the batch; QUIC sees it as lost
    }
    segmentation_works.store(false, std::memory_order_relaxed);
    message.msg_control = nullptr;
    message.msg_controllen = 0;
  }
  for (std::size_t sent = 0; sent < used_;) {
    const std::size_t size = std::min(segment_, used_ - sent);
    iovec vector{storage_ + sent, size};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (::sendmsg(fd, &message, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Keep what is still to go, and a datagram that waits, at the front for the retry.
      std::memmove(storage_, storage_ + sent, used_ - sent + carried_);
      used_ -= sent;
      count_ = (used_ + segment_ - 1) / segment_;
      return false;
    }
    sent += size;
  }
  return true;
}

struct DatagramReader::Slots {
  std::array<std::array<std::uint8_t, kMaxDatagramSize>, kMaxDatagrams> buffers;
  std::array<iovec, kMaxDatagrams> vectors;
  std::array<sockaddr_storage, kMaxDatagrams> senders;
  std::array<mmsghdr, kMaxDatagrams> headers;
};

DatagramReader::DatagramReader() : slots_(std::make_unique<Slots>()) {}

DatagramReader::~DatagramReader() = default;

std::size_t DatagramReader::receive(udp::socket& socket, boost::system::error_code& error) {
  auto& s = *slots_;
  for (std::size_t i = 0; i < kMaxDatagrams; ++i) {
    s.vectors[i] = {s.buffers[i].data(), kMaxDatagramSize};
    s.headers[i] = {};
    s.headers[i].msg_hdr.msg_iov = &s.vectors[i];
    s.headers[i].msg_hdr.msg_iovlen = 1;
    s.headers[i].msg_hdr.msg_name = &s.senders[i];
    s.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  const int count = ::recvmmsg(socket.native_handle(), s.headers.data(), kMaxDatagrams,
                               MSG_DONTWAIT, nullptr);
  if (count < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error.assign(errno, boost::system::system_category());
    }
    return 0;
  }
  return static_cast<std::size_t>(count);
}

std::span<const std::uint8_t> DatagramReader::datagram(std::size_t i) const noexcept {
  return {slots_->buffers[i].data(), slots_->headers[i].msg_len};
}

bool DatagramReader::truncated(std::size_t i) const noexcept {
  return (slots_->headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

udp::endpoint DatagramReader::sender(std::size_t i) const noexcept {
  udp::endpoint from;
  const auto length = slots_->headers[i].msg_hdr.msg_namelen;
  std::memcpy(from.data(), &slots_->senders[i], length);
  from.resize(length);
  return from;
}

}  // namespace networking::quic
