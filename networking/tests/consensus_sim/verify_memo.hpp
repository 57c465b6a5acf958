// Signature checks remembered for the length of one simulated run (verify_memo.cpp).
#pragma once

#include <cstdint>
#include <memory>

namespace networking::consensus_sim {

// While one lives on a thread, every Ed25519 verification on that thread is answered from what
// this memo has seen, and checked by OpenSSL only the first time. One at a time per thread.
class VerifyMemoScope {
 public:
  VerifyMemoScope();
  ~VerifyMemoScope();
  VerifyMemoScope(const VerifyMemoScope&) = delete;
  VerifyMemoScope& operator=(const VerifyMemoScope&) = delete;

  // Triples checked by OpenSSL, and answered from memory, since this scope began.
  std::uint64_t verified() const noexcept;
  std::uint64_t remembered() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace networking::consensus_sim
