// SHA-256, HMAC-SHA256 and HKDF-SHA256 (OpenSSL).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/bytes.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `data` (FIPS 180-4).
Sha256Digest sha256(ByteView data);

// SHA-256 over pieces fed one after another; the digest equals sha256 of their concatenation.
// One object per thread; after finish() it starts over.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Sha256& update(ByteView data);
  Sha256Digest finish();

 private:
  struct FreeContext {
    void operator()(EVP_MD_CTX* context) const noexcept;
  };
  std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};

// HMAC-SHA256 of `data` under `key` (RFC 2104; keys of any length).
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869): extract with `salt` (empty means a string of 32 zero bytes, as the RFC
// says), then expand with `info` until `out` is full. `out` holds at most 255 * 32 = 8160 bytes;
// a longer one is a programming error and stops the process.
void hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::span<std::uint8_t> out);

inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

}  // namespace platform
