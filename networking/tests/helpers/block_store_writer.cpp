// Stores blocks at heights 1, 2, 3, ... in the block store at argv[1] until it is killed, and
// writes each height on its own line to standard output once put_block has returned for it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../block_fixture.hpp"
#include "networking/block_store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: block_store_writer <store directory>\n");
    return 2;
  }
  auto store = networking::BlockStore::open(argv[1], "writer");
  if (!store) {
    std::fprintf(stderr, "%s\n", platform::error_report(store.error()).c_str());
    return 1;
  }
  for (std::uint64_t height = 1;; ++height) {
    const auto stored = store->put_block(height, networking::test_support::block_at(height));
    if (!stored) {
      std::fprintf(stderr, "%s\n", platform::error_report(stored.error()).c_str());
      return 1;
    }
    const std::string line = std::to_string(height) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return 1;
    }
  }
}
