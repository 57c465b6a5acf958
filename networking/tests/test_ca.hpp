// A certificate authority made at test time, and the server certificates it issues (ECDSA
// P-256, signed with SHA-256), for the TLS tests of the QUIC transport.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace networking::test_support {

struct IssuedCertificate {
  std::string certificate_der;
  std::string private_key_der;  // PKCS #8
};

class TestCa {
 public:
  // A fresh CA key and self-signed CA certificate with the common name `name`.
  explicit TestCa(std::string name = "Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A leaf for `names` (each an IP literal or a DNS name) valid from an hour ago for a day.
  IssuedCertificate issue(const std::vector<std::string>& names) const;

  // The CA certificate as a PEM file in `directory`, for the client's trust anchors.
  std::string write_pem(const std::filesystem::path& directory) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::string name_;
};

// A directory of its own under the system's temporary directory, removed with this object.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace networking::test_support
