/*
 * Keeps the live connection records in a map keyed by a rising id, behind an async read-write
 * lock, with an atomic count for size(). add builds the record, stores it under the write lock,
 * and returns an Entry holding the id, the record, a weak pointer to the registry and the calling
 * coroutine's executor. When that Entry is destroyed or assigned over, release removes the id at
 * once if the write lock is free, or else from a detached coroutine on that executor.
 */
#include "synchronizer_node/transport_server/connection_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace synchronizer_node::transport_server {

std::shared_ptr<ConnectionRegistry> ConnectionRegistry::create() {
  // make_shared cannot reach the private constructor, and the registry must be owned by a
  // shared_ptr for weak_from_this in add to work.
  return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry);
}

boost::asio::awaitable<ConnectionRegistry::Entry> ConnectionRegistry::add(
    networking::TransportEndpoints endpoints) {
  auto record = std::make_shared<platform::AsyncRwLock<networking::TransportHierarchy>>(
      std::move(endpoints));
  std::uint64_t id = 0;
  {
    auto records = co_await records_.write();
    // Ids start at 1 and only grow, so an id of 0 marks an Entry that owns nothing.
    id = records->next_id++;
    records->by_id.emplace(id, record);
    size_.fetch_add(1, std::memory_order_relaxed);
  }
  co_return Entry(weak_from_this(), id, std::move(record),
                  co_await boost::asio::this_coro::executor);
}

boost::asio::awaitable<std::vector<ConnectionRecord>> ConnectionRegistry::records() {
  auto records = co_await records_.read();
  std::vector<ConnectionRecord> held;
  // Only the shared_ptrs are copied, so the records outlive the read lock and any later removal.
  for (const auto& [id, record] : records->by_id) held.push_back(record);
  co_return held;
}

void ConnectionRegistry::erase(Records& records, std::uint64_t id,
                               std::atomic<std::size_t>& size) {
  // Erasing an id that is already gone leaves the count unchanged.
  if (records.by_id.erase(id) != 0) size.fetch_sub(1, std::memory_order_relaxed);
}

ConnectionRegistry::Entry::Entry(std::weak_ptr<ConnectionRegistry> registry, std::uint64_t id,
                                 ConnectionRecord record, boost::asio::any_io_executor executor)
    : registry_(std::move(registry)),
      id_(id),
      record_(std::move(record)),
      executor_(std::move(executor)) {}

ConnectionRegistry::Entry::Entry(Entry&& other) noexcept
    : registry_(std::move(other.registry_)),
      id_(std::exchange(other.id_, 0)),
      record_(std::move(other.record_)),
      executor_(std::move(other.executor_)) {}

ConnectionRegistry::Entry& ConnectionRegistry::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // The record this Entry held is removed before it takes over the other's.
    release();
    registry_ = std::move(other.registry_);
    id_ = std::exchange(other.id_, 0);
    record_ = std::move(other.record_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

ConnectionRegistry::Entry::~Entry() { release(); }

void ConnectionRegistry::Entry::release() noexcept {
  const std::uint64_t id = std::exchange(id_, 0);
  // If the registry is already gone there is nothing to remove; the locked shared_ptr keeps it
  // alive while erasing.
  auto registry = registry_.lock();
  record_.reset();
  if (id == 0 || !registry) return;
  // A destructor cannot wait for the lock: take it when it is free, else remove the record
  // from a short task of its own.
  if (auto records = registry->records_.try_write()) {
    erase(**records, id, registry->size_);
    return;
  }
  // The coroutine takes the registry and id as parameters, which live in its own frame, so it does
  // not depend on this Entry, which may be in its destructor.
  boost::asio::co_spawn(
      executor_,
      [](std::shared_ptr<ConnectionRegistry> registry,
         std::uint64_t id) -> boost::asio::awaitable<void> {
        auto records = co_await registry->records_.write();
        erase(*records, id, registry->size_);
      }(std::move(registry), id),
      boost::asio::detached);
}

}  // namespace synchronizer_node::transport_server
