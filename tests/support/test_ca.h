// A certificate authority made at test time: a self-signed CA and a server
// certificate for 127.0.0.1, ::1 and localhost signed by it, written as PEM
// files into a private temporary folder. Programs under test trust it through
// SSL_CERT_FILE = ca_file; nothing outside the test process ever sees it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace nuvra::test {

struct TestCa {
  std::filesystem::path ca_file;    // the CA certificate (PEM)
  std::filesystem::path cert_file;  // the server certificate (PEM)
  std::filesystem::path key_file;   // the server's private key (PEM)
};

// Made once per test process (P-256 keys, valid from a day ago for 30 days).
const TestCa& test_ca();

// {"SSL_CERT_FILE": ca_file}: the environment a headless host needs to
// trust the test servers.
std::map<std::string, std::string> trust_test_ca_env();

}  // namespace nuvra::test
