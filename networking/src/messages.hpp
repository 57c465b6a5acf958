// The validators' message vocabulary: the session messages a validator sends about the sessions
// it routes through this node (one record per event of a session, in the validator's order), and
// the names of the validator-to-validator messages, which carry nothing yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/uuid.hpp"

namespace networking {

// Why a validator closed a session.
struct DisconnectReason {
  struct ClientLeft {
    friend bool operator==(const ClientLeft&, const ClientLeft&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct ValidatorShutdown {
    friend bool operator==(const ValidatorShutdown&, const ValidatorShutdown&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<ClientLeft, Timeout, ValidatorShutdown, Error> value;

  friend bool operator==(const DisconnectReason&, const DisconnectReason&) = default;
};

// What a session message says.
struct SessionMessageType {
  // Opens a session for a coder.
  struct Connect {
    std::string app_id;
    std::string coder_id;
    std::string region;
    std::string protocol_version;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  // A quality-of-service probe the validator runs on the route.
  struct QoSTest {
    std::string probe_id;
    std::uint32_t payload_size = 0;
    friend bool operator==(const QoSTest&, const QoSTest&) = default;
  };
  // The validator's clock, for liveness.
  struct Tick {
    std::uint64_t sequence = 0;
    std::uint64_t time_ms = 0;
    friend bool operator==(const Tick&, const Tick&) = default;
  };
  // Session traffic: an opaque state snapshot relayed through the node.
  struct Snapshot {
    std::vector<std::uint8_t> data;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  // Closes a session.
  struct Disconnect {
    DisconnectReason reason;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };

  std::variant<Connect, QoSTest, Tick, Snapshot, Disconnect> value;

  friend bool operator==(const SessionMessageType&, const SessionMessageType&) = default;
};

// Names of the validator message vocabulary that carry no fields and have no operations yet.
struct GenesisData {};
struct SessionProposal {};
struct DeveloperBalance {};
enum class QoSTestType {};
struct QoSTestResults {};
struct CreditPolicies {};
struct ReputationDelta {};

// What a validator message is about.
struct ValidatorMessageType {
  struct SessionProposal {};
  struct ReputationUpdate {};
  struct BlockVote {};
  struct BlockProposal {};
  struct SessionVote {};
  struct GenesisUpdate {};
  struct ServiceCreditUpdate {};

  std::variant<SessionProposal, ReputationUpdate, BlockVote, BlockProposal, SessionVote,
               GenesisUpdate, ServiceCreditUpdate>
      value;
};

// The item of a validator's message queue.
struct ValidatorMessage {
  ValidatorMessageType kind;
};

struct SessionMessage {
  SessionMessageType kind;
  // The session the message concerns.
  platform::Uuid session_id;
  // When the validator sent it.
  std::chrono::system_clock::time_point sent_at{};

  friend bool operator==(const SessionMessage&, const SessionMessage&) = default;
};

}  // namespace networking
