#include "gateway/credentials/keychain.h"

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/glib/glib_ptr.h"
#include "framework/compiled.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace nuvra::gateway::credentials::keychain {

namespace {

using namespace std::chrono_literals;

// A D-Bus round trip to the keyring takes milliseconds; one that has not
// finished after this is a hung service (or a bus that never answers).
constexpr auto kCallDeadline = 8s;
// An unlock prompt waits for the user to type a password.
constexpr auto kPromptDeadline = 120s;

// libsecret takes the Secret Service's bus name from SECRET_SERVICE_BUS_NAME
// when that is set (a test hook), and does so inside secret_service_open even
// when a name is passed in: a variable in our environment could send every
// secret to another peer on the session bus. So the variable is removed
// before main runs, while the process has one thread and nothing reads the
// environment concurrently. The Secret Service calls below never go through
// libsecret's backend selection (SECRET_BACKEND, its local file store), so
// there is no path to a file either.
const bool kBusNamePinned = [] {
  ::unsetenv("SECRET_SERVICE_BUS_NAME");
  return true;
}();

// clang-format off
const SecretSchema kSchema = {
    kSchemaName,
    SECRET_SCHEMA_NONE,
    {{kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// clang-format on

// Cancels the operation's GCancellable when its deadline passes. Arming again
// moves the deadline; a timer of an earlier arming that fires late is ignored.
class Watch {
 public:
  Watch() : cancellable_(g_cancellable_new()) {}
  ~Watch() { disarm(); }

  GCancellable* cancellable() const { return cancellable_.get(); }

  void arm(std::chrono::milliseconds d) {
    std::lock_guard lk(state_->mu);
    std::uint64_t gen = ++state_->generation;
    timer_.cancel();
    timer_ = rt::Runtime::instance().after(d, [state = state_, gen, c = ref()] {
      std::lock_guard lk2(state->mu);
      if (state->generation == gen) g_cancellable_cancel(c.get());
    });
  }
  void disarm() {
    std::lock_guard lk(state_->mu);
    ++state_->generation;
    timer_.cancel();
  }

 private:
  struct State {
    std::mutex mu;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<GCancellable> ref() const {
    return std::shared_ptr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable_.get())), glib::GObjectUnref());
  }
  glib::GObjectPtr<GCancellable> cancellable_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  rt::Timer timer_;
};

constexpr const char* kWatchKey = "nuvra-keychain-watch";

}  // namespace

}  // namespace nuvra::gateway::credentials::keychain

// A Secret Service proxy that gives an unlock prompt the user's time instead
// of the short deadline of a plain call.
extern "C" {
typedef struct {
  SecretService parent;
} NuvraSecretService;
typedef struct {
  SecretServiceClass parent_class;
} NuvraSecretServiceClass;
}

G_DEFINE_TYPE(NuvraSecretService, nuvra_secret_service, SECRET_TYPE_SERVICE)

namespace {

void extend_for_prompt(SecretService* self) {
  auto* w = static_cast<nuvra::gateway::credentials::keychain::Watch*>(
      g_object_get_data(G_OBJECT(self), nuvra::gateway::credentials::keychain::kWatchKey));
  if (w) w->arm(nuvra::gateway::credentials::keychain::kPromptDeadline);
}

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                      const GVariantType* return_type, GError** error) {
  extend_for_prompt(self);
  return SECRET_SERVICE_CLASS(nuvra_secret_service_parent_class)
      ->prompt_sync(self, prompt, cancellable, return_type, error);
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer user_data) {
  extend_for_prompt(self);
  SECRET_SERVICE_CLASS(nuvra_secret_service_parent_class)
      ->prompt_async(self, prompt, return_type, cancellable, callback, user_data);
}

}  // namespace

static void nuvra_secret_service_init(NuvraSecretService*) {}

static void nuvra_secret_service_class_init(NuvraSecretServiceClass* klass) {
  auto* service_class = SECRET_SERVICE_CLASS(klass);
  service_class->prompt_sync = prompt_sync;
  service_class->prompt_async = prompt_async;
}

namespace nuvra::gateway::credentials::keychain {

struct Entry::Impl {
  Watch watch;
  glib::GObjectPtr<SecretService> service;
  glib::GHashTablePtr attributes;

  ~Impl() {
    if (service) g_object_set_data(G_OBJECT(service.get()), kWatchKey, nullptr);
  }
  GCancellable* cancel() const { return watch.cancellable(); }

  // Items of the account, unlocked where the service allows it; nullopt when
  // the search fails or an item stays locked.
  std::optional<glib::GObjectList> unlocked_items(int extra_flags) {
    g_autoptr(GError) err = nullptr;
    glib::GObjectList items(secret_service_search_sync(
        service.get(), &kSchema, attributes.get(),
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra_flags), cancel(), &err));
    if (err) return std::nullopt;
    for (GList* i = items.get(); i; i = i->next) {
      if (secret_item_get_locked(SECRET_ITEM(i->data))) return std::nullopt;
    }
    return items;
  }

  // The default collection unlocked (asking the user if the service does);
  // false when it stays locked. A service without a default collection
  // makes one when the item is stored.
  bool default_collection_unlocked() {
    g_autoptr(GError) err = nullptr;
    g_autoptr(SecretCollection) coll =
        secret_collection_for_alias_sync(service.get(), "default", SECRET_COLLECTION_NONE, cancel(), &err);
    if (err) return false;
    if (!coll || !secret_collection_get_locked(coll)) return true;
    GList one = {coll, nullptr, nullptr};
    g_autolist(GObject) unlocked = nullptr;
    secret_service_unlock_sync(service.get(), &one, cancel(), &unlocked, &err);
    return !err && g_list_length(unlocked) == 1;
  }
};

Entry::Entry(std::string account, std::unique_ptr<Impl> impl) : account_(std::move(account)), impl_(std::move(impl)) {}
Entry::Entry(Entry&&) noexcept = default;
Entry& Entry::operator=(Entry&&) noexcept = default;
Entry::~Entry() = default;

std::optional<Entry> Entry::open(std::string account) {
  (void)kBusNamePinned;
  auto impl = std::make_unique<Impl>();
  impl->watch.arm(kCallDeadline);
  g_autoptr(GError) err = nullptr;
  impl->service.reset(secret_service_open_sync(nuvra_secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                               impl->cancel(), &err));
  impl->watch.disarm();
  if (err || !impl->service) return std::nullopt;
  g_object_set_data(G_OBJECT(impl->service.get()), kWatchKey, &impl->watch);
  impl->attributes.reset(secret_attributes_build(&kSchema, kServiceAttribute, fw::compiled_config().identifier.c_str(),
                                                 kAccountAttribute, account.c_str(), nullptr));
  if (!impl->attributes) return std::nullopt;
  return Entry(std::move(account), std::move(impl));
}

ReadResult Entry::read() {
  impl_->watch.arm(kCallDeadline);
  auto items = impl_->unlocked_items(SECRET_SEARCH_LOAD_SECRETS);
  impl_->watch.disarm();
  if (!items) return {Outcome::Failed, {}};
  if (!*items) return {Outcome::NotFound, {}};
  g_autoptr(SecretValue) value = secret_item_get_secret(SECRET_ITEM(items->get()->data));
  if (!value) return {Outcome::Failed, {}};
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string_view text(data ? data : "", data ? length : 0);
  if (!rt::is_valid_utf8(text)) return {Outcome::Failed, {}};
  return {Outcome::Done, std::string(text)};
}

Outcome Entry::write(std::string_view text) {
  impl_->watch.arm(kCallDeadline);
  Outcome out = Outcome::Failed;
  if (impl_->default_collection_unlocked()) {
    g_autoptr(SecretValue) value = secret_value_new(text.empty() ? "" : text.data(), gssize(text.size()), "text/plain");
    g_autoptr(GError) err = nullptr;
    std::string label = fw::compiled_config().product_name + " " + account_;
    bool ok = secret_service_store_sync(impl_->service.get(), &kSchema, impl_->attributes.get(),
                                        SECRET_COLLECTION_DEFAULT, label.c_str(), value, impl_->cancel(), &err);
    if (ok && !err) out = Outcome::Done;
  }
  impl_->watch.disarm();
  return out;
}

Outcome Entry::remove() {
  impl_->watch.arm(kCallDeadline);
  auto items = impl_->unlocked_items(0);
  Outcome out = Outcome::Failed;
  if (items) {
    out = *items ? Outcome::Done : Outcome::NotFound;
    for (GList* i = items->get(); i; i = i->next) {
      g_autoptr(GError) err = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(i->data), impl_->cancel(), &err) || err) out = Outcome::Failed;
    }
  }
  impl_->watch.disarm();
  return out;
}

}  // namespace nuvra::gateway::credentials::keychain
