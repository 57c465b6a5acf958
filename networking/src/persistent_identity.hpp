// The overlay's identity key pair, kept in a key file so that the peer id survives restarts.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "networking/libp2p/keys.hpp"

namespace networking {

// Where the overlay keeps its key.
inline constexpr std::string_view kIdentityKeyPath = "./validator-data/p2p.key";
// Key files are 68 bytes; a longer file is not read further and counts as undecodable.
inline constexpr std::size_t kMaxIdentityFileBytes = 4096;

// Why the identity could not be loaded or stored: what failed (with the path) and, for an I/O
// failure, the operating system's text.
struct IdentityError {
  std::string message;
  std::string cause;
};

using IdentityResult = boost::system::result<libp2p::Keypair, IdentityError>;

// Reads the key pair from the file at `path` (used as given; relative to the working
// directory), or makes a new one and stores it there. Blocking. Prints
// "Loaded persistent identity: <peer id>" on standard output after a good read; after a file
// that does not decode, "Failed to decode identity file, regenerating: <why>" on standard
// error, then as after a missing or unreadable file makes a key and prints
// "Generated and saved new persistent identity: <peer id>" and "Identity saved to: <path>".
//
// The secret never sits half-written or open to others: missing directories are made with
// mode 0700, the key goes to a 0600 temporary file in the target directory that is synced
// and renamed over `path`, and the directory is synced after. A regular file that could not
// be read or decoded is first kept aside as `path` + ".corrupt-" + Unix seconds (a hard
// link), then replaced. An I/O failure returns its error and leaves no new key behind.
IdentityResult load_or_create_identity(const std::string& path);

}  // namespace networking
