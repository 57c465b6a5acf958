// Noise (/noise): Noise_XX_25519_ChaChaPoly_SHA256 with libp2p's identity payloads, and the
// transport framing that follows it. Everything here works on bytes in memory; the connection
// moves them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/libp2p/keys.hpp"
#include "networking/libp2p/peer_id.hpp"
#include "platform/bytes.hpp"
#include "platform/digest.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace networking::libp2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
// 32 bytes, the hash length: the initial handshake hash is the name itself.
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

inline constexpr std::size_t kLengthPrefix = 2;  // big-endian length before every message
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagSize;  // 65519
inline constexpr std::size_t kKeySize = 32;

using Key = std::array<std::uint8_t, kKeySize>;

// An X25519 key pair inside OpenSSL; copies share it.
class DhKeypair {
 public:
  static DhKeypair generate();
  // For published test vectors only.
  static DhKeypair from_private(std::span<const std::uint8_t, 32> secret);

  const Key& public_key() const noexcept { return public_; }
  // The shared secret with `remote`, or nothing when OpenSSL refuses the key or the result
  // is all zero (a small-order point contributes nothing secret).
  std::optional<Key> dh(const Key& remote) const;

 private:
  explicit DhKeypair(EVP_PKEY* key);

  std::shared_ptr<EVP_PKEY> key_;
  Key public_{};
};

// ChaChaPoly with a 64-bit counter nonce. Works in place; one OpenSSL context is set up with
// the key once and reused while the direction stays the same, so a frame costs no allocation.
// Not synchronised: one owner.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;

  void initialize_key(const Key& key);
  bool has_key() const noexcept { return has_key_; }
  std::uint64_t nonce() const noexcept { return nonce_; }
  // Tests move the counter near its end.
  void set_nonce(std::uint64_t nonce) noexcept { nonce_ = nonce; }

  // Encrypts `length` bytes at `data` and writes the 16-byte tag right after them (the caller
  // leaves room). False, with nothing changed, once the nonce 2^64-1 would be next: that
  // value is never used, and the session must end.
  bool seal(platform::ByteView ad, std::uint8_t* data, std::size_t length);
  // Decrypts `length` bytes (ciphertext and tag) in place, leaving length - 16 bytes of
  // plaintext. False on a bad tag, a short input or an exhausted nonce.
  bool open(platform::ByteView ad, std::uint8_t* data, std::size_t length);

  // seal() in pieces, for a message whose plaintext arrives in parts: begin_seal() (false,
  // with nothing changed, when the nonce ran out), then seal_part() for each part in order,
  // then end_seal() writes the tag and moves the nonce on. Nothing else may use the cipher in
  // between.
  bool begin_seal();
  void seal_part(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
  void end_seal(std::uint8_t* tag);

 private:
  bool prepare(int encrypt);

  EVP_CIPHER_CTX* context_ = nullptr;
  Key key_{};
  std::uint64_t nonce_ = 0;
  int direction_ = -1;  // what context_ was last set up for: 1 encrypt, 0 decrypt
  bool has_key_ = false;
};

// The XX handshake of the Noise framework, message by message (rev. 34): a role, a prologue and
// static key, and for tests a fixed ephemeral key. Messages go in and out without the
// transport's length prefix.
class HandshakeState {
 public:
  HandshakeState(bool initiator, platform::ByteView prologue, DhKeypair static_key,
                 std::optional<DhKeypair> ephemeral = std::nullopt);

  // The next message with `payload`; false if it is not our turn or a DH fails.
  bool write_message(platform::ByteView payload, std::vector<std::uint8_t>& out);
  // Reads the peer's next message into `payload`; false on a short or forged message.
  bool read_message(platform::ByteView message, std::vector<std::uint8_t>& payload);

  bool complete() const noexcept { return step_ == 3; }
  const platform::Sha256Digest& handshake_hash() const noexcept { return h_; }
  // The remote static key, once its message has been read.
  const std::optional<Key>& remote_static() const noexcept { return rs_; }
  // The initiator's sending cipher first, then the responder's.
  std::pair<CipherState, CipherState> split();

 private:
  void mix_hash(platform::ByteView data);
  void mix_key(platform::ByteView input);
  bool dh_into_key(const DhKeypair& local, const Key& remote);
  void encrypt_and_hash(platform::ByteView plaintext, std::vector<std::uint8_t>& out);
  bool decrypt_and_hash(platform::ByteView ciphertext, std::vector<std::uint8_t>& out);

  bool initiator_;
  int step_ = 0;  // messages exchanged so far
  platform::Sha256Digest ck_{};
  platform::Sha256Digest h_{};
  CipherState cipher_;
  DhKeypair s_;
  std::optional<DhKeypair> e_;
  std::optional<Key> re_;
  std::optional<Key> rs_;
};

// What a swarm presents in every handshake: its identity, one static key made at start and
// never stored, and the payload signing that key, made once.
struct LocalIdentity {
  explicit LocalIdentity(Keypair identity);

  Keypair keypair;
  DhKeypair static_key;
  std::vector<std::uint8_t> payload;  // the encoded NoiseHandshakePayload
};

// Reads a peer's handshake payload: its identity key and that key's signature over
// "noise-libp2p-static-key:" followed by `remote_static`, the static key the handshake
// delivered. On failure returns nothing and sets `error`.
std::optional<PublicKey> verify_payload(platform::ByteView payload, const Key& remote_static,
                                        std::string& error);

// The two directions of an established session.
struct Transport {
  CipherState send;
  CipherState receive;
};

// libp2p's Noise handshake on framed messages: the initiator writes message 1, reads 2 and
// writes 3; the responder the other way. It checks the peer's identity payload, and on the
// initiator the peer id the dial expected.
class Handshake {
 public:
  enum class Status : std::uint8_t { pending, complete, failed };

  Handshake(bool initiator, std::shared_ptr<const LocalIdentity> local,
            std::optional<PeerId> expected_peer = std::nullopt);

  // The initiator's first message (prefix included).
  void start(std::vector<std::uint8_t>& out);
  // Feeds the peer's bytes from the start of what has not been consumed yet; consumes whole
  // messages only. Messages to send go to `out`. Bytes after the last handshake message
  // belong to the transport.
  Status receive(platform::ByteView in, std::size_t& consumed, std::vector<std::uint8_t>& out);

  const std::string& error() const { return error_; }
  // After complete:
  const PeerId& remote_peer() const { return *remote_peer_; }
  const PublicKey& remote_key() const { return *remote_key_; }
  Transport transport();

 private:
  bool check_payload(platform::ByteView payload);
  Status fail(std::string why);

  bool initiator_;
  std::shared_ptr<const LocalIdentity> local_;
  std::optional<PeerId> expected_;
  HandshakeState state_;
  Status status_ = Status::pending;
  std::optional<PeerId> remote_peer_;
  std::optional<PublicKey> remote_key_;
  std::string error_;
};

// Bytes that resize() leaves as they are instead of zeroing them, for buffers that are
// written right after they grow.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Plaintext gathered straight into transport frames: [length][up to 65519 bytes][tag room].
// seal() then encrypts every frame in place, and bytes() is what goes on the wire. Bound to a
// cipher with seal_while_appending(), the buffer encrypts each part as it copies it in, and
// seal() only closes the last frame: the bytes are then touched once. Buffers bound to one
// cipher must be sealed in the order they were filled, each before the next takes data.
class FrameBuffer {
 public:
  void seal_while_appending(CipherState& cipher) noexcept { bound_ = &cipher; }
  void append(platform::ByteView data);
  std::size_t plaintext_size() const noexcept { return plaintext_; }
  bool empty() const noexcept { return plaintext_ == 0; }
  // False when the nonce ran out; the buffer must then not be sent. A bound buffer seals with
  // the cipher it is bound to.
  bool seal(CipherState& cipher);
  platform::ByteView bytes() const noexcept { return buffer_; }
  void clear() noexcept;

 private:
  void close_frame();

  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> buffer_;
  std::size_t open_frame_fill_ = 0;  // plaintext in the last frame, while one is open
  bool frame_open_ = false;
  std::size_t plaintext_ = 0;
  CipherState* bound_ = nullptr;
  std::size_t open_frame_at_ = 0;  // where the open frame's length prefix is, when bound
  bool exhausted_ = false;         // a bound frame found no nonce: nothing here may be sent
};

enum class OpenResult : std::uint8_t { frame, incomplete, failed };

// Opens the first transport frame at the front of `buffer` in place: `plaintext` points into
// it and `frame_size` is what the frame took. A frame shorter than its tag, or a bad tag,
// fails.
OpenResult open_frame(std::span<std::uint8_t> buffer, CipherState& cipher,
                      std::span<std::uint8_t>& plaintext, std::size_t& frame_size);

}  // namespace networking::libp2p::noise
