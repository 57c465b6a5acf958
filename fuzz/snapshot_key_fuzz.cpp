// The mapping from snapshot keys to file names.
//
// Whatever the key, its file lies directly inside the snapshot directory: one path component
// that is neither "." nor "..", holds no "/", no NUL and no other control character, and never
// contains "..", which only the store's temporary files do. Only "" and "." name no file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/log.hpp"
#include "synchronizer_node/node/snapshot_store.hpp"

namespace {

namespace fs = std::filesystem;

synchronizer_node::node::SnapshotStore& store() {
  static synchronizer_node::node::SnapshotStore instance(fs::temp_directory_path() /
                                                         "snapshot-key-fuzz");
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::log::install({});  // the store's start-up line is of no interest here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  const std::string shown(key);
  const auto file = store().path_to_file(key);
  if (key.empty() || key == ".") {
    FUZZ_CHECK(!file.has_value(), shown);
    return 0;
  }
  FUZZ_CHECK(file.has_value(), shown);
  FUZZ_CHECK(file->parent_path() == store().dir(), file->native());
  const std::string name = file->filename().native();
  FUZZ_CHECK(file->native() == (store().dir() / name).native(), file->native());
  FUZZ_CHECK(!name.empty() && name != "." && name != "..", name);
  FUZZ_CHECK(name.find("..") == std::string::npos, name);
  for (const char c : name) {
    FUZZ_CHECK(c != '/' && static_cast<unsigned char>(c) >= 0x20, name);
  }
  FUZZ_CHECK(fs::path(name).lexically_normal() == fs::path(name), name);
  return 0;
}
