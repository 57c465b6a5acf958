// The registry of client connections: one transport record per established client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "networking/transport_hierarchy.hpp"
#include "platform/async_rwlock.hpp"

namespace synchronizer_node::transport_server {

using ConnectionRecord = std::shared_ptr<platform::AsyncRwLock<networking::TransportHierarchy>>;

// Shared by the accept tasks and every connection task through a std::shared_ptr; safe from
// any thread. A WebSocket client is recorded once its handshake has succeeded, a QUIC client
// once it has opened a bidirectional stream. The record stays while the connection lives:
// the connection task holds the Entry that `add` returns, and dropping it removes the record,
// so connect/disconnect churn does not grow the registry.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // Move-only; removes its record when destroyed.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry();

    const ConnectionRecord& record() const noexcept { return record_; }

   private:
    friend class ConnectionRegistry;
    Entry(std::weak_ptr<ConnectionRegistry> registry, std::uint64_t id, ConnectionRecord record,
          boost::asio::any_io_executor executor);
    void release() noexcept;

    std::weak_ptr<ConnectionRegistry> registry_;
    std::uint64_t id_ = 0;
    ConnectionRecord record_;
    boost::asio::any_io_executor executor_;
  };

  static std::shared_ptr<ConnectionRegistry> create();

  // Builds the record from `endpoints` and appends it under the registry's write lock.
  boost::asio::awaitable<Entry> add(networking::TransportEndpoints endpoints);

  // The number of records held now.
  std::size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }
  // The records held now, in no particular order. For tests.
  boost::asio::awaitable<std::vector<ConnectionRecord>> records();

 private:
  ConnectionRegistry() = default;
  struct Records {
    std::uint64_t next_id = 1;
    std::unordered_map<std::uint64_t, ConnectionRecord> by_id;
  };
  static void erase(Records& records, std::uint64_t id, std::atomic<std::size_t>& size);

  platform::AsyncRwLock<Records> records_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace synchronizer_node::transport_server
