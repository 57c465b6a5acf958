#include "networking/libp2p/kad/server.hpp"

namespace networking::libp2p::kad {

std::vector<MessagePeer> closer_peers(const RoutingTable& table, const Key& key, std::size_t count,
                                      const PeerId& except) {
  std::vector<MessagePeer> out;
  for (const RoutingEntry* entry : table.closest(key, count, &except)) {
    out.push_back({entry->peer, entry->addresses,
                   entry->connected ? ConnectionType::connected : ConnectionType::not_connected});
  }
  return out;
}

namespace {

ServerAction answer(ServerContext context, const PeerId& sender, const Message& request);

}  // namespace

// A reply never exceeds what the peer reads: the farthest closer peers go first, then the
// provider peers; an answer that does not fit even then is refused.
ServerAction handle_request(ServerContext context, const PeerId& sender, const Message& request) {
  ServerAction action = answer(context, sender, request);
  if (action.kind != ServerAction::Kind::reply) return action;
  for (;;) {
    if (encode_message(action.reply).size() <= kMaxMessageBytes) return action;
    if (!action.reply.closer_peers.empty()) {
      action.reply.closer_peers.pop_back();
    } else if (!action.reply.provider_peers.empty()) {
      action.reply.provider_peers.pop_back();
    } else {
      action.kind = ServerAction::Kind::reset;
      action.refusal = "the answer does not fit in a message";
      return action;
    }
  }
}

namespace {

ServerAction answer(ServerContext context, const PeerId& sender, const Message& request) {
  ServerAction action;
  const auto refuse = [&](std::string why) {
    action.kind = ServerAction::Kind::reset;
    action.refusal = std::move(why);
    return action;
  };
  const auto closer = [&] {
    return closer_peers(context.table, key_of_bytes(request.key), context.config.replication, sender);
  };
  switch (request.type) {
    case MessageType::find_node:
      action.kind = ServerAction::Kind::reply;
      action.reply.type = MessageType::find_node;
      action.reply.key = request.key;
      action.reply.closer_peers = closer();
      return action;

    case MessageType::get_value: {
      action.kind = ServerAction::Kind::reply;
      action.reply.type = MessageType::get_value;
      action.reply.key = request.key;
      if (const Record* record = context.store.get(request.key, context.now)) {
        action.reply.record = MessageRecord{record->key, record->value, {}};
      }
      action.reply.closer_peers = closer();
      return action;
    }

    case MessageType::put_value: {
      if (!request.record) return refuse("PUT_VALUE without a record");
      if (request.record->key != request.key) return refuse("the message key differs from the record key");
      Record record{request.record->key, request.record->value, std::nullopt,
                    context.now + context.config.record_ttl};
      if (const auto error = context.store.put(std::move(record), context.now)) {
        return refuse(std::string(to_string(*error)));
      }
      action.kind = ServerAction::Kind::reply;
      action.reply = request;
      return action;
    }

    case MessageType::add_provider: {
      action.kind = ServerAction::Kind::no_reply;
      for (const MessagePeer& provider : request.provider_peers) {
        if (provider.id != sender) continue;  // only the sender may announce itself
        context.store.add_provider({request.key, provider.id, provider.addresses,
                                    context.now + context.config.provider_ttl},
                                   context.now);
      }
      return action;
    }

    case MessageType::get_providers: {
      action.kind = ServerAction::Kind::reply;
      action.reply.type = MessageType::get_providers;
      action.reply.key = request.key;
      for (const ProviderRecord& provider : context.store.providers(request.key, context.now)) {
        action.reply.provider_peers.push_back({provider.provider, provider.addresses, ConnectionType::not_connected});
      }
      action.reply.closer_peers = closer();
      return action;
    }

    case MessageType::ping:
      // Deprecated, and we never send one, but js-libp2p checks every new contact with it and
      // keeps only those that answer: an empty PING goes back.
      action.kind = ServerAction::Kind::reply;
      action.reply.type = MessageType::ping;
      return action;
  }
  return refuse("unknown request");
}

}  // namespace

}  // namespace networking::libp2p::kad
