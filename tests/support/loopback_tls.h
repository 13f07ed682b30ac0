// A test certificate authority and a server certificate for 127.0.0.1,
// made with the openssl tool when a test starts (trusted through
// SSL_CERT_FILE = ca_file).
#pragma once

#include <filesystem>

namespace nuvra::test {

struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// Writes the files into `dir`; throws when the tool fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace nuvra::test
