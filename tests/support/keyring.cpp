/*
 * Gives a test its own D-Bus session bus and, unless only the bus is wanted, its own
 * gnome-keyring-daemon, both run as child processes with their files in a temporary directory. The
 * constructor brings things up in a fixed order: the bus, a client connection to it, the keyring
 * daemon, then a Secret Service session. The test then uses that connection to read, write and
 * lock items from outside the program under test. The destructor takes things down in reverse. A
 * separate class offers a bus socket that takes connections but does not answer.
 */
#include "support/keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nuvra::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTestPassword = "nuvra-test-keyring-password";
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
// Written as the "service" attribute by put() and searched for by items(), so both must use the
// same value.
constexpr const char* kIdentifier = "com.nuvra.shell";
// Written by put() but not part of the search in items(), which therefore also finds items stored
// under another schema.
constexpr const char* kSchema = "com.nuvra.shell.Credential";

// A session bus that only this test uses: no service directories, so no
// Secret Service is started on demand.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts a program with exactly the given environment; nothing is inherited from the test process.
// A descriptor of -1 connects that stream to /dev/null, and stderr goes there as well. The caller
// must reap the returned pid, which stop() does.
int spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int in_fd, int out_fd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The callers' pipes are close-on-exec, and dup2 gives the child a copy without that flag. The
  // child thus gets the end it needs and no stray copy of the other, which would hold back the end
  // of file.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and does not report it through errno.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Asks politely, waits up to 2 seconds (200 times 10ms), then kills. It reaps the child and sets
// the pid to -1, so a second call on the same variable does nothing.
void stop(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Reads one byte at a time, so nothing after the newline is taken from the pipe. The descriptor is
// made non-blocking because a blocking read would ignore the time-out.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + timeout;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char c;
    auto n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      // End of file means the daemon has exited, so there is no point in waiting out the time. A
      // partial line is dropped.
      break;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  throw std::runtime_error("dbus-daemon printed no address");
}

// Takes over `err`: the message is copied before the error is freed, as the exception outlives it.
[[noreturn]] void fail(const char* what, GError* err) {
  std::string msg = std::string(what) + ": " + (err ? err->message : "unknown");
  if (err) g_error_free(err);
  throw std::runtime_error(msg);
}

}  // namespace

// The client side of the private bus. `session` stays empty until open_session(), and GetSecret
// and CreateItem need it.
struct PrivateKeyring::Dbus {
  GDBusConnection* conn = nullptr;
  std::string session;

  ~Dbus() {
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
  }

  // Calls the Secret Service and throws on an error, on a reply of another type than `reply`, or
  // after 10 seconds. The caller owns the returned variant and must unref it; floating `args` are
  // consumed.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, const char* reply) {
    GError* err = nullptr;
    GVariant* out =
        g_dbus_connection_call_sync(conn, kSecrets, path, iface, method, args, reply ? G_VARIANT_TYPE(reply) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!out) fail(method, err);
    return out;
  }

  // Get wraps the value in a variant. The unpacked value is a reference of its own, so it survives
  // the release of the reply, and the caller must unref it.
  GVariant* property(const char* path, const char* iface, const char* name) {
    GVariant* r = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  // Asks the bus daemon and not the service, so it works before the service exists. A failed call
  // counts as "not yet", which suits the polling in the constructor.
  bool secret_service_owned() {
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kSecrets),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = false;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

  // The "plain" algorithm sends secrets over the bus unencrypted, which is why items() and put()
  // can handle the value bytes directly. The path points into the reply, so it is copied before
  // the reply is released.
  void open_session() {
    GVariant* r = call(kServicePath, kServiceIface, "OpenSession",
                       g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    GVariant* output = nullptr;
    const char* path = nullptr;
    g_variant_get(r, "(v&o)", &output, &path);
    session = path;
    g_variant_unref(output);
    g_variant_unref(r);
  }
};

PrivateKeyring::PrivateKeyring(Mode mode) : dir_("nuvra-bus") {
  std::string conf = kBusConfig;
  // 5 is the length of the "@DIR@" placeholder.
  conf.replace(conf.find("@DIR@"), 5, dir_.path().string());
  write_file(dir_ / "bus.conf", conf);
  std::filesystem::create_directories(dir_ / "run");
  // A runtime directory is expected to be accessible to its owner only.
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  std::filesystem::create_directories(daemon_home() / ".local/share");
  std::filesystem::create_directories(daemon_home() / ".config");

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The children's whole environment. Home, data and config lie in the temporary directory, so the
  // daemon does not find the keyrings of the user who runs the tests, and that user's session bus
  // address is not passed on.
  std::vector<std::string> base_env{
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + daemon_home().string(), "XDG_DATA_HOME=" + (daemon_home() / ".local/share").string(),
      "XDG_CONFIG_HOME=" + (daemon_home() / ".config").string(), "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string()};
  // --nofork keeps the daemon in the spawned process, so that the pid stays the right one to stop.
  // The parent then closes its own write end; otherwise read_line would see no end of file if the
  // daemon died early.
  bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address"},
                   base_env, -1, out[1]);
  ::close(out[1]);
  // A destructor does not run for an object whose constructor throws, so the bus has to be stopped
  // here.
  try {
    address_ = read_line(out[0], 10s);
  } catch (...) {
    ::close(out[0]);
    stop(bus_pid_);
    throw;
  }
  ::close(out[0]);

  dbus_ = std::make_unique<Dbus>();
  GError* err = nullptr;
  // The message-bus flag makes GDBus send the initial Hello, without which the bus daemon would
  // not route calls from this connection.
  dbus_->conn =
      g_dbus_connection_new_for_address_sync(address_.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &err);
  if (!dbus_->conn) {
    stop(bus_pid_);
    fail("connect to the private bus", err);
  }
  // Keeps the loss of the bus from ending the test process.
  g_dbus_connection_set_exit_on_close(dbus_->conn, false);
  // From here on no one owns the Secret Service name, so a call through `dbus_` throws.
  if (mode == Mode::BusOnly) return;

  // --unlock reads the login password from stdin and creates the login
  // keyring with it when there is none: unlocked, and the default collection.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto env = base_env;
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                        "--control-directory=" + (dir_.path() / "run/keyring").string()},
                       env, in[0], -1);
  ::close(in[0]);
  // Sent without a newline; closing the write end gives the daemon its end of file, which
  // completes the password.
  auto n = ::write(in[1], kTestPassword, std::strlen(kTestPassword));
  (void)n;
  ::close(in[1]);

  // The daemon takes its bus name some time after it starts, and calls made before that would
  // fail.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!dbus_->secret_service_owned()) {
    if (std::chrono::steady_clock::now() > end) {
      stop(keyring_pid_);
      stop(bus_pid_);
      throw std::runtime_error("gnome-keyring-daemon did not appear on the private bus");
    }
    std::this_thread::sleep_for(20ms);
  }
  dbus_->open_session();
  GVariant* alias = dbus_->call(kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  const char* coll = nullptr;
  g_variant_get(alias, "(&o)", &coll);
  std::string default_path = coll;
  g_variant_unref(alias);
  // ReadAlias answers "/" when no collection has the alias.
  if (default_path == "/") throw std::runtime_error("the private keyring has no default collection");
  GVariant* locked = dbus_->property(default_path.c_str(), "org.freedesktop.Secret.Collection", "Locked");
  bool is_locked = g_variant_get_boolean(locked);
  g_variant_unref(locked);
  if (is_locked) throw std::runtime_error("the private keyring's default collection is locked");
}

// The connection is closed while the bus still runs, and the keyring daemon is stopped before the
// bus it is connected to.
PrivateKeyring::~PrivateKeyring() {
  dbus_.reset();
  stop(keyring_pid_);
  stop(bus_pid_);
}

// Finds the items whose service and account both match, unlocked ones first. Locked items are
// returned too, with path, label and attributes but an empty `secret`.
std::vector<PrivateKeyring::Item> PrivateKeyring::items(const std::string& account) {
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", kIdentifier);
  g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
  GVariant* r = dbus_->call(kServicePath, kServiceIface, "SearchItems", g_variant_new("(a{ss})", &attrs), "(aoao)");
  GVariantIter *unlocked = nullptr, *locked = nullptr;
  g_variant_get(r, "(aoao)", &unlocked, &locked);
  // The paths point into the reply, so they are copied into strings before it is released. The
  // flag records whether the item is unlocked.
  std::vector<std::pair<std::string, bool>> paths;
  const char* p;
  while (g_variant_iter_next(unlocked, "&o", &p)) paths.emplace_back(p, true);
  while (g_variant_iter_next(locked, "&o", &p)) paths.emplace_back(p, false);
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(r);

  std::vector<Item> out;
  for (auto& [path, open] : paths) {
    Item item;
    item.path = path;
    GVariant* a = dbus_->property(path.c_str(), kItemIface, "Attributes");
    GVariantIter it;
    g_variant_iter_init(&it, a);
    const char *k, *v;
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) item.attributes[k] = v;
    g_variant_unref(a);
    GVariant* label = dbus_->property(path.c_str(), kItemIface, "Label");
    item.label = g_variant_get_string(label, nullptr);
    g_variant_unref(label);
    if (open) {
      GVariant* s = dbus_->call(path.c_str(), kItemIface, "GetSecret", g_variant_new("(o)", dbus_->session.c_str()),
                                "((oayays))");
      // The reply holds one structure: session, parameters, value, content type. Child 2 is the
      // value.
      GVariant* secret = g_variant_get_child_value(s, 0);
      GVariant* value = g_variant_get_child_value(secret, 2);
      gsize n = 0;
      const void* data = g_variant_get_fixed_array(value, &n, 1);
      // Built with an explicit length, so a secret may contain zero bytes.
      item.secret = std::string(static_cast<const char*>(data), n);
      g_variant_unref(value);
      g_variant_unref(secret);
      g_variant_unref(s);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Stores an item in the default collection as another program would, with `account` as its label
// too. CreateItem is called with replace set to TRUE, so a second put() for the same account
// overwrites the first instead of adding an item.
void PrivateKeyring::put(const std::string& account, const std::string& bytes) {
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", kIdentifier);
  g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
  g_variant_builder_add(&attrs, "{ss}", "xdg:schema", kSchema);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(account.c_str()));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", g_variant_builder_end(&attrs));
  // The empty array holds the encryption parameters, of which a plain session has none. The bytes
  // are passed with their length, so zero bytes are kept.
  GVariant* secret =
      g_variant_new("(o@ay@ays)", dbus_->session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1), "text/plain");
  GVariant* r = dbus_->call("/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection",
                            "CreateItem", g_variant_new("(a{sv}@(oayays)b)", &props, secret, TRUE), "(oo)");
  g_variant_unref(r);
}

// Locks each collection that the service lists, not just the default one. The reply is not
// examined, so a test that depends on the lock can check that items() now gives empty secrets.
void PrivateKeyring::lock_all() {
  GVariant* colls = dbus_->property(kServicePath, kServiceIface, "Collections");
  GVariant* r = dbus_->call(kServicePath, kServiceIface, "Lock", g_variant_new("(@ao)", colls), "(aoo)");
  g_variant_unref(r);
}

// Listens but does not accept. The kernel completes connections into the backlog, so a client
// connects at once and then waits for an authentication answer that does not come.
SilentBus::SilentBus() : dir_("nuvra-silent") {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir_.path() / "bus").string();
  // The address was zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot make the silent bus socket");
  }
}

SilentBus::~SilentBus() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nuvra::test
