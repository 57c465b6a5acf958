// The node's HTTP API: liveness, status, self-description, the validator-announced sessions,
// the validator links, Prometheus metrics and the snapshot blob routes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http_router.hpp"
#include "synchronizer_node/node/node.hpp"
#include "synchronizer_node/version.hpp"

namespace synchronizer_node::node {

class SnapshotStore;


// Binds `address`, logs "Synchronizer API listening on {}" and serves the API for ever with the
// node and the snapshot store as shared state, behind a permissive CORS layer, over HTTP/1.1
// and HTTP/2 without TLS. A failed bind throws platform::Error carrying the operating system's
// message before anything is logged; once bound it never completes.
boost::asio::awaitable<void> start_api_server(boost::asio::ip::tcp::endpoint address,
                                              std::shared_ptr<SynchronizerNode> node,
                                              std::shared_ptr<SnapshotStore> store);

// The routes, for the server above.
platform::Router api_router(std::shared_ptr<SynchronizerNode> node,
                            std::shared_ptr<SnapshotStore> store);

// The handlers. The JSON ones answer 200 with one compact document, keys in ascending order;
// those that read the node's description hold `info`'s shared lock while they build it.
// Validator URLs are shown with their user information masked.
boost::asio::awaitable<platform::Response> health_check(std::shared_ptr<SynchronizerNode> node);
boost::asio::awaitable<platform::Response> get_status(std::shared_ptr<SynchronizerNode> node);
boost::asio::awaitable<platform::Response> get_self(std::shared_ptr<SynchronizerNode> node);
platform::Response get_sessions(const SynchronizerNode& node);
platform::Response get_validators(const SynchronizerNode& node);
boost::asio::awaitable<platform::Response> get_metrics(std::shared_ptr<SynchronizerNode> node);

// The snapshot routes; the key is the decoded rest of the path after "/snapshots/".
//  PUT: 200 with the key as text when stored; 500 with a short text when the file could not
//       be written (the blob is still served from memory until the process ends); 400 for a key
//       that names no file ("" or ".").
//  GET: 200 with the bytes as application/octet-stream, 404 with an empty body otherwise.
// The snapshot routes: the store's file I/O runs on its own threads, which these await.
boost::asio::awaitable<platform::Response> put_snapshot(std::shared_ptr<SnapshotStore> store,
                                                        std::string key, std::string body);
boost::asio::awaitable<platform::Response> get_snapshot(std::shared_ptr<SnapshotStore> store,
                                                        std::string key);

}  // namespace synchronizer_node::node
