// Sealed frames of the encrypted TCP framing, without I/O: the key, the counter nonce, the
// AES-256-GCM sealing and opening in place, and the splitter that cuts a byte stream into
// frames.
//
// A frame is a 4-byte big-endian body length L (at most 16 MiB) and the body: the ciphertext
// (L - 16 bytes, as long as the plaintext) and the 16-byte tag. The nonce of a frame is
// 4 zero bytes and the connection's message counter as 8 bytes little-endian; there is no
// associated data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/bytes.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace networking {

inline constexpr std::size_t kSecureKeyLength = 32;
inline constexpr std::size_t kSecureTagLength = 16;
inline constexpr std::size_t kSecureNonceLength = 12;
inline constexpr std::size_t kSecureFrameHeaderLength = 4;
// The largest body either end sends or accepts; one more byte in a header fails the receive
// before any body byte is read.
inline constexpr std::uint32_t kMaxSecureFrameBody = 16 * 1024 * 1024;

// A 32-byte AES-256-GCM key. It has no formatter and no stream output on purpose, and its
// bytes are wiped when it is freed. Shared read-only between a holder and its connections.
class SecureKey {
 public:
  // The key, or nothing when `bytes` is not exactly 32 bytes long.
  static std::optional<SecureKey> from_bytes(platform::ByteView bytes);

  SecureKey(const SecureKey& other) noexcept : bytes_(other.bytes_) {}
  SecureKey& operator=(const SecureKey& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecureKey();

  std::span<const std::uint8_t, kSecureKeyLength> bytes() const noexcept { return bytes_; }

 private:
  SecureKey() = default;

  std::array<std::uint8_t, kSecureKeyLength> bytes_{};
};

// The nonce of the frame sealed or opened at `counter`.
std::array<std::uint8_t, kSecureNonceLength> secure_frame_nonce(std::uint64_t counter) noexcept;

// The keys one end seals and opens with: the same key both ways when it is built from the
// configured key alone, or one key per direction after a key exchange.
struct SecureKeys {
  std::shared_ptr<const SecureKey> seal;
  std::shared_ptr<const SecureKey> open;

  static SecureKeys same(std::shared_ptr<const SecureKey> key) { return {key, key}; }
};

// One connection's AES-256-GCM state: one OpenSSL context, given each frame's nonce in turn.
// Not thread-safe; owned by the connection.
class SecureFrameCipher {
 public:
  explicit SecureFrameCipher(SecureKeys keys);
  ~SecureFrameCipher();
  SecureFrameCipher(SecureFrameCipher&&) noexcept;
  SecureFrameCipher& operator=(SecureFrameCipher&&) noexcept;

  // Encrypts `text` in place under the nonce of `counter` and writes the tag; false when the
  // cipher fails (nothing is then sent).
  bool seal(std::uint64_t counter, std::span<std::uint8_t> text,
            std::span<std::uint8_t, kSecureTagLength> tag);
  // Decrypts `text` in place and checks `tag` under the nonce of `counter`; false when the
  // frame does not authenticate (the bytes of `text` are then garbage).
  bool open(std::uint64_t counter, std::span<std::uint8_t> text,
            std::span<const std::uint8_t, kSecureTagLength> tag);

 private:
  bool run(const SecureKey& key, bool encrypt, std::uint64_t counter,
           std::span<std::uint8_t> text, std::span<std::uint8_t, kSecureTagLength> tag);

  SecureKeys keys_;
  EVP_CIPHER_CTX* context_ = nullptr;
  const SecureKey* loaded_ = nullptr;  // the key the context holds now
  int direction_ = -1;                 // 1 sealing, 0 opening, -1 not set up yet
};

// Cuts a byte stream into frames in one buffer it owns. The reader of the stream writes into
// prepare() and commits what arrived; next() then hands out each whole frame's body in place,
// valid until the next call of prepare() or next(). Holds at most one frame and one read.
class SecureFrameSplitter {
 public:
  enum class Status {
    need_more,  // no whole frame buffered yet
    frame,      // `body` is the next frame's body
    too_long,   // the next header announces more than kMaxSecureFrameBody bytes
  };

  // Room for at least `at_least` more bytes at the end of what is buffered; as much as a
  // read may fill at once (the rest of the frame in progress, or more).
  std::span<std::uint8_t> prepare(std::size_t at_least = 1);
  void commit(std::size_t count) noexcept { end_ += count; }

  Status next(std::span<std::uint8_t>& body);
  // The announced body length after a too_long.
  std::uint64_t announced() const noexcept { return announced_; }
  // Bytes of an unfinished frame are buffered: a stream that ends now was cut inside it.
  bool inside_frame() const noexcept { return end_ != begin_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // the first byte not handed out
  std::size_t end_ = 0;    // the end of what was committed
  std::uint64_t announced_ = 0;
};

// Seals one frame in place. `frame` holds 4 bytes of room for the header, the plaintext, and
// 16 bytes of room for the tag; the header gets the body length (plaintext + tag). False when
// the cipher fails. The caller checks the body against kMaxSecureFrameBody.
bool seal_frame(SecureFrameCipher& cipher, std::uint64_t counter, std::span<std::uint8_t> frame);

// Reads a frame header's body length.
inline std::uint32_t read_frame_length(const std::uint8_t* header) noexcept {
  return static_cast<std::uint32_t>(header[0]) << 24 | static_cast<std::uint32_t>(header[1]) << 16 |
         static_cast<std::uint32_t>(header[2]) << 8 | static_cast<std::uint32_t>(header[3]);
}

inline void write_frame_length(std::uint8_t* header, std::uint32_t length) noexcept {
  header[0] = static_cast<std::uint8_t>(length >> 24);
  header[1] = static_cast<std::uint8_t>(length >> 16);
  header[2] = static_cast<std::uint8_t>(length >> 8);
  header[3] = static_cast<std::uint8_t>(length);
}

}  // namespace networking
