// The texts queued for client connections: one text, built once, shared by every queue it is
// pushed into.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

namespace synchronizer_node::relay {

// One immutable text with shared ownership; safe to copy and drop from any thread.
//
// Its count of owners sits on a cache line of its own, apart from the text, so that connections
// reading the text on other cores do not contend with the owners counting. A fan-out adds all
// its owners at once through OutgoingShares.
class OutgoingText {
 public:
  OutgoingText() noexcept = default;
  static OutgoingText make(std::string text);

  OutgoingText(const OutgoingText& other) noexcept : block_(other.block_) {
    if (block_) block_->owners.fetch_add(1, std::memory_order_relaxed);
  }
  OutgoingText(OutgoingText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  OutgoingText& operator=(OutgoingText other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~OutgoingText() { release(block_, 1); }

  const std::string& operator*() const noexcept { return block_->text; }
  const std::string* operator->() const noexcept { return &block_->text; }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  // Same text object, not same contents.
  friend bool operator==(const OutgoingText& a, const OutgoingText& b) noexcept {
    return a.block_ == b.block_;
  }

 private:
  friend class OutgoingShares;
  struct Block {
    explicit Block(std::string text_) : text(std::move(text_)) {}
    alignas(64) std::atomic<std::size_t> owners{1};
    alignas(64) const std::string text;
  };
  explicit OutgoingText(Block* block) noexcept : block_(block) {}
  static void release(Block* block, std::size_t owners) noexcept;

  Block* block_ = nullptr;
};

// `count` more owners of one text, added at once, for handing out one by one (to the queues of
// a fan-out) without touching the count again. Those not taken are given back at the end. Used
// by one thread.
class OutgoingShares {
 public:
  OutgoingShares(const OutgoingText& text, std::size_t count) noexcept;
  ~OutgoingShares() { OutgoingText::release(block_, left_); }
  OutgoingShares(const OutgoingShares&) = delete;
  OutgoingShares& operator=(const OutgoingShares&) = delete;

  // One of the owners; at most `count` calls.
  OutgoingText take() noexcept;

 private:
  OutgoingText::Block* block_;
  std::size_t left_;
};

}  // namespace synchronizer_node::relay
