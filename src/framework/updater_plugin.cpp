// The updater plugin: check asks the feed's endpoints in order (204: no
// update), download fetches the release and verifies its minisign signature
// before keeping it, install replaces the program's file. The network and
// the replacement belong to the platform; waits run on the blocking pool.
#include <map>
#include <mutex>

#include "framework/plugins.h"
#include "framework/updater.h"
#include "framework/updater_plugin_testing.h"
#include "runtime/guarded.h"
#include "runtime/runtime.h"

namespace nuvra::fw {

namespace {

// The feed a test build installs; the program never does. Never destroyed: a
// check may still be running on the blocking pool at exit.
struct TestFeed {
  // Guards feed, which checks on the blocking pool read.
  std::mutex mu;
  UpdaterFeedForTests feed;
};
TestFeed& test_feed() {
  static auto* t = new TestFeed();
  return *t;
}

struct Feed {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// Returns copies made under the lock, so no lock is held during the network waits that follow.
Feed feed_of(const Config& c) {
  Feed f{c.updater_endpoints, c.updater_pubkey};
  auto& t = test_feed();
  std::lock_guard lk(t.mu);
  if (t.feed.endpoints) f.endpoints = *t.feed.endpoints;
  if (t.feed.pubkey) f.pubkey = *t.feed.pubkey;
  return f;
}

struct Update {
  ReleaseRecord record;
  std::mutex mu;               // a download and an install of one update may run at once
  std::optional<Bytes> bytes;  // verified download
};

// Updates offered by check, under the rid the page sends back. Entries are shared pointers, so a
// task can go on using one after the guard on this table is released.
struct Updates {
  std::uint32_t next = 1;
  std::map<std::uint32_t, std::shared_ptr<Update>> by_rid;
};

// The result refers to the Invoke's own body or to a static empty object, so the Invoke must
// outlive it.
const Json& args_of(const Invoke& inv) {
  static const Json kEmpty = Json::object();
  const Json* j = inv.json_body();
  return j && j->is_object() ? *j : kEmpty;
}

platform::Headers headers_arg(const Json& a) {
  platform::Headers out;
  if (auto h = a.find("headers"); h != a.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      // Values that are not text are skipped without failing the call.
      if (it.value().is_string()) out.push_back({it.key(), it.value().get<std::string>()});
    }
  }
  return out;
}

std::chrono::milliseconds timeout_arg(const Json& a, std::chrono::milliseconds fallback) {
  // The page gives milliseconds. A missing, negative or fractional value takes the fallback.
  if (auto t = a.find("timeout"); t != a.end() && t->is_number_unsigned()) {
    return std::chrono::milliseconds(t->get<std::uint64_t>());
  }
  return fallback;
}

class Updater final : public Plugin {
 public:
  std::string name() const override { return "updater"; }

  bool handle(App& /*app*/, const std::string& command, Invoke& inv) override {
    // Foreign commands are turned away before inv is moved from, so the caller still has it whole
    // when this returns false.
    if (command != "check" && command != "download" && command != "install" && command != "download_and_install") {
      return false;
    }
    // Copied out first, because the next line moves inv away. The shared Invoke then lives until
    // the pool task ends; the task also uses this, so the plugin must outlive it.
    auto handle = inv.app;
    auto shared = std::make_shared<Invoke>(std::move(inv));
    rt::Runtime::instance().spawn_blocking([this, handle, shared, command] {
      if (command == "check") check(*handle, *shared);
      else if (command == "download") download(*handle, *shared, false);
      else if (command == "install") install(*handle, *shared);
      else download(*handle, *shared, true);
    });
    return true;
  }

 private:
  // Null for a missing or malformed rid, an unknown one, or a lock that was not obtained; the
  // callers then tell the page to check first.
  std::shared_ptr<Update> find(const Json& a) {
    auto rid = a.find("rid");
    if (rid == a.end() || !rid->is_number_unsigned()) return nullptr;
    auto g = updates_.lock();
    if (!g) return nullptr;
    auto it = (*g)->by_rid.find(rid->get<std::uint32_t>());
    return it == (*g)->by_rid.end() ? nullptr : it->second;
  }

  // Walks the endpoints until one settles the question: a 204 or a valid record ends the walk,
  // even if its version is not newer. Any other result moves on and only its error is kept. With
  // HTTP 500 from the first and 204 from the second, the page gets null, not an error.
  void check(App& app, Invoke& inv) {
    const Json& a = args_of(inv);
    auto& pf = app.platform();
    const auto& cfg = app.config();
    auto current = parse_semver(cfg.version);
    // Selects the entry in the record, by default a key like "linux-x86_64". The URL templates
    // below still take the platform's own target and architecture.
    std::string target = a.value("target", pf.update_target() + "-" + pf.update_arch());
    bool downgrades = a.value("allowDowngrades", false);
    Feed feed = feed_of(cfg);
    // Reaches the page only when the list is empty, since each failed endpoint overwrites it.
    std::string last_error = "the update feed has no endpoints";
    for (const auto& endpoint : feed.endpoints) {
      auto url = fill_update_url(endpoint, pf.update_target(), pf.update_arch(), cfg.version);
      auto headers = headers_arg(a);
      headers.push_back({"Accept", "application/json"});
      auto reply = pf.update_fetch(url, headers, timeout_arg(a, std::chrono::seconds(30)), {});
      if (!reply) {
        last_error = reply.error();
        continue;
      }
      if (reply->status == 204) return inv.responder.resolve(nullptr);
      if (reply->status != 200) {
        last_error = "the update feed answered HTTP " + std::to_string(reply->status);
        continue;
      }
      auto record = read_release_record(
          std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()), target);
      if (!record) {
        last_error = record.error();
        continue;
      }
      auto offered = parse_semver(record->version);
      // A configured version that does not parse gives 0, so no update is offered.
      int order = current && offered ? compare_semver(*offered, *current) : 0;
      // With 0.2.0 running and 0.1.9 offered, order is -1 and the update goes out only with
      // allowDowngrades.
      if (order == 0 || (order < 0 && !downgrades)) return inv.responder.resolve(nullptr);
      auto update = std::make_shared<Update>();
      update->record = *record;
      std::uint32_t rid;
      {
        auto g = updates_.lock();
        if (!g) return inv.responder.reject_text("the updater is busy, try again");
        // Numbers start at 1 and are not reused, so a later check leaves earlier updates reachable
        // by their rid.
        rid = (*g)->next++;
        (*g)->by_rid[rid] = update;
      }
      return inv.responder.resolve(Json{{"rid", rid},
                                        {"currentVersion", cfg.version},
                                        {"version", record->version},
                                        {"date", or_null(record->pub_date)},
                                        {"body", record->notes},
                                        {"rawJson", record->raw}});
    }
    inv.responder.reject_text(last_error);
  }

  // With then_install the verified bytes go straight to the platform and are not stored; otherwise
  // they wait in the update for a later install.
  void download(App& app, Invoke& inv, bool then_install) {
    const Json& a = args_of(inv);
    auto update = find(a);
    if (!update) return inv.responder.reject_text("no such update: check for updates first");
    Channel events;
    // resolve_channel may be empty, so it is tested before it is called.
    if (auto ch = a.find("onEvent"); ch != a.end() && inv.resolve_channel) {
      if (auto sink = inv.resolve_channel(*ch)) events = Channel(std::move(*sink));
    }
    // Makes the first chunk send "Started" ahead of its own "Progress", once per download.
    bool started = false;
    auto progress = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
      if (!started) {
        started = true;
        events.send({{"event", "Started"}, {"data", {{"contentLength", or_null(total)}}}});
      }
      events.send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
    };
    auto& pf = app.platform();
    // No lock is needed to read the record: check fills it before the update gets a rid, and it is
    // not changed afterwards.
    auto reply =
        pf.update_fetch(update->record.url, headers_arg(a), timeout_arg(a, std::chrono::minutes(30)), progress);
    if (!reply) return inv.responder.reject_text("the update could not be downloaded: " + reply.error());
    if (reply->status != 200) {
      return inv.responder.reject_text("the update could not be downloaded: HTTP " + std::to_string(reply->status));
    }
    // A body that arrived without any progress call, such as an empty one, still gets its
    // "Started".
    if (!started) events.send({{"event", "Started"}, {"data", {{"contentLength", reply->body.size()}}}});
    // Nothing unverified is ever kept, let alone installed.
    if (auto ok = pf.verify_update(reply->body, update->record.signature, feed_of(app.config()).pubkey); !ok) {
      return inv.responder.reject_text("the update's signature is not valid: " + ok.error());
    }
    // Sent only once the signature holds, but before any install, so it does not mean the new
    // version is in place.
    events.send({{"event", "Finished"}});
    if (then_install) {
      if (auto r = pf.install_update(reply->body); !r) {
        return inv.responder.reject_text("the update could not be installed: " + r.error());
      }
      return inv.responder.resolve(nullptr);
    }
    {
      // Held just for the move, not during the fetch, so a long download does not block an install
      // of bytes stored earlier.
      std::lock_guard lk(update->mu);
      update->bytes = std::move(reply->body);
    }
    inv.responder.resolve(nullptr);
  }

  void install(App& app, Invoke& inv) {
    auto update = find(args_of(inv));
    if (!update) return inv.responder.reject_text("no such update: check for updates first");
    std::lock_guard lk(update->mu);  // one install at a time, never over a download being stored
    if (!update->bytes) return inv.responder.reject_text("the update has not been downloaded");
    if (auto r = app.platform().install_update(*update->bytes); !r) {
      return inv.responder.reject_text("the update could not be installed: " + r.error());
    }
    // Dropped only after success: a failed install can be tried again without a new download,
    // while a second install after a good one is told that nothing is downloaded.
    update->bytes.reset();
    inv.responder.resolve(nullptr);
  }

  rt::Guarded<Updates> updates_;
};

}  // namespace

void set_updater_feed_for_tests(UpdaterFeedForTests feed) {
  auto& t = test_feed();
  std::lock_guard lk(t.mu);
  // Replaces both parts at once, so a default value brings the configured feed back.
  t.feed = std::move(feed);
}

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<Updater>(); }

}  // namespace nuvra::fw
