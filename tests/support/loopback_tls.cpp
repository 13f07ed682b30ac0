/*
 * Creates a throwaway certificate authority and a server certificate signed by it, by running
 * openssl three times. The order matters: the last run signs the server's request with the
 * authority's key and reads the extension file, so all of these must be on disk by then. A failing
 * step throws and leaves the files made so far.
 */
#include "support/loopback_tls.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace nuvra::test {

namespace {

void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv only points into the strings of args, which must stay unchanged until the spawn; the
  // closing null ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 0x1 /* O_WRONLY */, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 0x1, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    throw std::runtime_error("cannot run openssl");
  }
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("openssl failed: " + args[1]);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto p = [&](const char* name) { return (dir / name).string(); };
  {
    // The inner scope closes the stream, so the text is on disk before openssl reads it.
    std::ofstream ext(p("ext.cnf"));
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  }
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days",
       "2", "-subj", "/CN=nuvra test CA"});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"), "-subj",
       "/CN=127.0.0.1"});
  // The names are added at signing, because the request itself carries only the subject; clients
  // match the address against subjectAltName.
  run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
       "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")});
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

}  // namespace nuvra::test
