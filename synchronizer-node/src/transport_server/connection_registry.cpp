#include "synchronizer_node/transport_server/connection_registry.hpp"

#include <utility>

#include "platform/runtime.hpp"

namespace synchronizer_node::transport_server {

ConnectionRegistry::Record::Record(std::shared_ptr<ConnectionRegistry> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

ConnectionRegistry::Record::Record(Record&& other) noexcept
    : registry_(std::move(other.registry_)), id_(other.id_) {}

ConnectionRegistry::Record& ConnectionRegistry::Record::operator=(Record&& other) noexcept {
  if (this != &other) {
    reset();
    registry_ = std::move(other.registry_);
    id_ = other.id_;
  }
  return *this;
}

void ConnectionRegistry::Record::reset() noexcept {
  if (auto registry = std::move(registry_)) registry->remove(id_);
}

ConnectionRegistry::ConnectionRegistry(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

std::shared_ptr<ConnectionRegistry> ConnectionRegistry::make() {
  return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry(platform::worker_executor()));
}

boost::asio::awaitable<ConnectionRegistry::Record> ConnectionRegistry::add(ConnectionEntry entry) {
  std::uint64_t id;
  {
    auto entries = co_await entries_.write();
    id = entries->next_id++;
    entries->by_id.emplace(id, std::move(entry));
  }
  co_return Record(shared_from_this(), id);
}

void ConnectionRegistry::remove(std::uint64_t id) noexcept {
  ConnectionEntry removed;  // dropped after the lock is released
  if (auto entries = entries_.try_write()) {
    if (auto it = (*entries)->by_id.find(id); it != (*entries)->by_id.end()) {
      removed = std::move(it->second);
      (*entries)->by_id.erase(it);
    }
    return;
  }
  // Another task holds the lock for a moment; a destructor cannot wait for it.
  platform::spawn(executor_, remove_later(shared_from_this(), id));
}

boost::asio::awaitable<void> ConnectionRegistry::remove_later(std::shared_ptr<ConnectionRegistry> self,
                                                              std::uint64_t id) {
  ConnectionEntry removed;
  auto entries = co_await self->entries_.write();
  if (auto it = entries->by_id.find(id); it != entries->by_id.end()) {
    removed = std::move(it->second);
    entries->by_id.erase(it);
  }
}

boost::asio::awaitable<std::vector<ConnectionEntry>> ConnectionRegistry::entries() {
  auto entries = co_await entries_.read();
  std::vector<ConnectionEntry> result;
  for (const auto& [id, entry] : entries->by_id) result.push_back(entry);
  co_return result;
}

boost::asio::awaitable<std::size_t> ConnectionRegistry::size() {
  auto entries = co_await entries_.read();
  co_return entries->by_id.size();
}

ConnectionEntry make_connection_entry(networking::TransportEndpoints endpoints) {
  return std::make_shared<platform::AsyncRwLock<networking::TransportHierarchy>>(std::move(endpoints));
}

}  // namespace synchronizer_node::transport_server
