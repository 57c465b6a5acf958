// The connection registry: every client connection the client transports have recorded,
// each as its own transport record behind its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "networking/transport_hierarchy.hpp"
#include "platform/async_rwlock.hpp"

namespace synchronizer_node::transport_server {

// One recorded client: its transport record behind a lock of its own.
using ConnectionEntry = std::shared_ptr<platform::AsyncRwLock<networking::TransportHierarchy>>;

// Shared by the transport server and every task that records clients (hold it through
// ConnectionRegistryHandle); safe from any thread. An entry stays while the Record that
// add() returned lives, so the registry holds the clients whose connections are still
// going and does not grow with connect/disconnect churn.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // Keeps one entry in the registry; destroying it (or reset()) removes the entry.
  // Move-only; an empty record removes nothing.
  class Record {
   public:
    Record() = default;
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    ~Record() { reset(); }
    void reset() noexcept;

   private:
    friend class ConnectionRegistry;
    Record(std::shared_ptr<ConnectionRegistry> registry, std::uint64_t id);
    std::shared_ptr<ConnectionRegistry> registry_;
    std::uint64_t id_ = 0;
  };

  // An empty registry; a removal that has to wait for the lock runs on the current
  // runtime's workers (so one must exist).
  static std::shared_ptr<ConnectionRegistry> make();

  // Appends `entry` under the registry's write lock, doing nothing else while holding it.
  boost::asio::awaitable<Record> add(ConnectionEntry entry);

  // The entries now, in the order they were added. For tests.
  boost::asio::awaitable<std::vector<ConnectionEntry>> entries();
  boost::asio::awaitable<std::size_t> size();

 private:
  explicit ConnectionRegistry(boost::asio::any_io_executor executor);
  void remove(std::uint64_t id) noexcept;
  static boost::asio::awaitable<void> remove_later(std::shared_ptr<ConnectionRegistry> self,
                                                   std::uint64_t id);

  struct Entries {
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, ConnectionEntry> by_id;  // ids rise, so this is adding order
  };
  boost::asio::any_io_executor executor_;
  platform::AsyncRwLock<Entries> entries_;
};

using ConnectionRegistryHandle = std::shared_ptr<ConnectionRegistry>;

// A new transport record for `endpoints`, ready to add.
ConnectionEntry make_connection_entry(networking::TransportEndpoints endpoints);

}  // namespace synchronizer_node::transport_server
