// Shared by the lease tests: a hand-set clock and a builder of expected bytes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto_lease/lease.hpp"

namespace crypto_lease::testing {

// A clock that stands still until a test moves it; safe to read from any thread.
class HandClock {
 public:
  explicit HandClock(std::int64_t ms = 1'700'000'000'000)
      : ms_(std::make_shared<std::atomic<std::int64_t>>(ms)) {}

  void set(std::int64_t ms) { ms_->store(ms); }
  std::int64_t ms() const { return ms_->load(); }

  LeaseClock handle() const {
    return LeaseClock([ms = ms_] {
      return LeaseClock::TimePoint(std::chrono::milliseconds(ms->load()));
    });
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_;
};

// Bytes written out by hand from a record's layout, to compare encoders against.
class Bytes {
 public:
  Bytes& raw(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) out_.push_back(bytes[i]);
    return *this;
  }
  template <std::size_t N>
  Bytes& raw(const std::array<std::uint8_t, N>& bytes) {
    return raw(bytes.data(), N);
  }
  Bytes& u8(std::uint8_t value) {
    out_.push_back(value);
    return *this;
  }
  Bytes& le(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes& u32(std::uint32_t value) { return le(value, 4); }
  Bytes& u64(std::uint64_t value) { return le(value, 8); }
  Bytes& text(std::string_view text) { return u64(text.size()).raw(text.data(), text.size()); }

  std::vector<std::uint8_t> get() const { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

// The instant most tests start at, and a lease duration that keeps it in view.
inline constexpr std::int64_t kNow = 1'700'000'000'000;
inline constexpr std::uint64_t kMinute = 60'000;

// A signing key whose seed is 32 times `byte`, and its checked verifying key.
inline platform::Ed25519SigningKey key_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(byte);
  return platform::Ed25519SigningKey::from_seed(seed);
}

inline platform::Ed25519VerifyingKey verifying_key_of(const platform::Ed25519SigningKey& key) {
  return *platform::Ed25519VerifyingKey::from_bytes(key.verifying_key());
}

inline ResourceId filled_id(std::uint8_t byte) {
  ResourceId id;
  id.fill(byte);
  return id;
}

}  // namespace crypto_lease::testing
