#include "networking/persistent_identity.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace networking {

namespace {

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

IdentityError io_error(std::string step, const std::string& path, int error) {
  return {step + " " + path, os_error(error)};
}

// Wipes a buffer that held key bytes when it goes out of scope.
template <class Buffer>
struct Wipe {
  Buffer& buffer;
  ~Wipe() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

enum class ReadOutcome { read, missing, failed };

// Reads at most kMaxIdentityFileBytes + 1 bytes, so an oversized file is seen as such.
ReadOutcome read_key_file(const std::string& path, std::vector<std::uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  out.resize(kMaxIdentityFileBytes + 1);
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return ReadOutcome::read;
}

// Keeps a regular file that is about to be replaced under another name. Best effort: the
// replacement goes ahead whatever happens here.
void keep_aside(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const std::string aside = path + ".corrupt-" + std::to_string(std::time(nullptr));
  (void)::link(path.c_str(), aside.c_str());
}

// Creates `directory` and its missing ancestors with mode 0700; existing ones are left as
// they are.
bool make_directories(const std::filesystem::path& directory, int& error) {
  if (directory.empty()) return true;
  struct stat info;
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    error = ENOTDIR;
    return false;
  }
  if (directory.has_parent_path() && directory.parent_path() != directory &&
      !make_directories(directory.parent_path(), error)) {
    return false;
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno;
    return false;
  }
  return true;
}

bool write_all_to(int fd, platform::ByteView bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `bytes` to a 0600 temporary beside `path`, syncs it, renames it over `path` and
// syncs the directory. On failure no temporary is left.
boost::system::result<void, IdentityError> replace_file(const std::string& path,
                                                          platform::ByteView bytes) {
  const std::filesystem::path target(path);
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string name(".");
  name.append(target.filename().string()).append(".tmp-XXXXXX");
  std::string temporary = (directory / name).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return io_error("cannot create a temporary file for", path, errno);
  int error = 0;
  bool written = write_all_to(fd, bytes, error);
  if (written && ::fsync(fd) != 0) {
    error = errno;
    written = false;
  }
  if (::close(fd) != 0 && written) {
    error = errno;
    written = false;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return io_error("cannot write", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return io_error("cannot write", path, error);
  }
  // The rename itself must reach the disk, or a crash can bring back the old name.
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const bool synced = ::fsync(dir) == 0;
    error = errno;
    ::close(dir);
    if (!synced) return io_error("cannot sync the directory of", path, error);
  }
  return {};
}

}  // namespace

IdentityResult load_or_create_identity(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  const Wipe<std::vector<std::uint8_t>> wipe_read{bytes};
  const ReadOutcome outcome = read_key_file(path, bytes);
  if (outcome == ReadOutcome::read) {
    std::string error;
    std::optional<libp2p::Keypair> keypair;
    if (bytes.size() > kMaxIdentityFileBytes) {
      error = "identity file is longer than " + std::to_string(kMaxIdentityFileBytes) + " bytes";
    } else {
      keypair = libp2p::decode_private_key(bytes, error);
    }
    if (keypair) {
      platform::write_all(STDOUT_FILENO,
                          "Loaded persistent identity: " + keypair->peer_id().to_base58() + "\n");
      return std::move(*keypair);
    }
    platform::write_all(STDERR_FILENO, "Failed to decode identity file, regenerating: " + error + "\n");
  }
  if (outcome != ReadOutcome::missing) keep_aside(path);

  std::array<std::uint8_t, 32> seed;
  const Wipe<std::array<std::uint8_t, 32>> wipe_seed{seed};
  platform::fill_os_random(seed);
  libp2p::Keypair keypair = libp2p::Keypair::from_seed(seed);
  std::string error;
  auto encoded = libp2p::encode_private_key(seed, keypair.public_key().key().to_bytes(), error);
  if (!encoded) return IdentityError{"Failed to encode keypair: " + error, {}};
  const Wipe<std::array<std::uint8_t, libp2p::kEncodedPrivateKeySize>> wipe_encoded{*encoded};

  const std::filesystem::path target(path);
  if (target.has_parent_path()) {
    int mkdir_error = 0;
    if (!make_directories(target.parent_path(), mkdir_error)) {
      return io_error("cannot create the directory of", path, mkdir_error);
    }
  }
  if (auto written = replace_file(path, *encoded); !written) return written.error();
  platform::write_all(STDOUT_FILENO, "Generated and saved new persistent identity: " +
                                         keypair.peer_id().to_base58() + "\n");
  platform::write_all(STDOUT_FILENO, "Identity saved to: " + path + "\n");
  return keypair;
}

}  // namespace networking
