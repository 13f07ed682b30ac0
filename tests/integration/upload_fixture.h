// What the upload tests share: a loopback HTTPS "object storage" that reads
// bodies as they stream in (recording size, a checksum and the first bytes,
// counting the requests open at once, optionally reading slowly or holding
// its answer), and a studio fixture that starts a headless host trusting the
// test CA, with the API (test::HttpsServer) and the storage both declared as
// API origins.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace nuvra::test {

struct ReceivedPart {
  std::string name, filename, content_type;
  std::uint64_t size = 0;
  std::uint64_t checksum = 0;
};

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct ReceivedBody {
  std::string method, path, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;                 // the first kKeep bytes of the body
  std::uint64_t size = 0;           // bytes received
  std::uint64_t checksum = 0;       // FNV-1a over every byte received
  bool complete = false;            // the body reached its declared length
  std::vector<ReceivedPart> parts;  // a multipart/form-data body, as a parser read it

  static constexpr std::size_t kKeep = 1 << 20;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

inline std::uint64_t fnv1a(std::uint64_t h, const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ull;
  }
  return h;
}
inline constexpr std::uint64_t kFnvSeed = 0xcbf29ce484222325ull;
inline std::uint64_t fnv1a(const std::string& s) { return fnv1a(kFnvSeed, s.data(), s.size()); }

class StreamingServer {
 public:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  StreamingServer() : server_(test_ca().cert_file.c_str(), test_ca().key_file.c_str()) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.set_keep_alive_timeout(1);
    server_.set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      handle(req, res, reader);
    };
    server_.Put(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamingServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    release();
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  void answer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  // The answer for one path (exact, query ignored), in place of answer().
  void answer(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    by_path_[path] = std::move(a);
  }
  // Sleeps this long after every 64 KiB received: a slow link.
  void pace(std::chrono::milliseconds per_64k) {
    std::lock_guard lk(mu_);
    pace_ = per_64k;
  }
  // Counts bytes only (no checksum, no kept head): a sink for benchmarks.
  void count_only() {
    std::lock_guard lk(mu_);
    count_only_ = true;
  }
  // Answers wait until release() (or the server's end).
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  std::vector<ReceivedBody> bodies() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  std::size_t max_open() const {
    std::lock_guard lk(mu_);
    return max_open_;
  }
  std::size_t started() const {
    std::lock_guard lk(mu_);
    return started_;
  }
  std::uint64_t bytes_now() const { return bytes_now_.load(); }
  bool wait_open(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return open_ >= n; });
  }
  bool wait_bodies(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return done_.size() >= n; });
  }
  bool wait_received(std::uint64_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (bytes_now_.load() < bytes) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    ReceivedBody rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [n, v] : req.headers) {
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
      rec.headers.emplace_back(n, v);
    }
    std::chrono::milliseconds pace;
    bool count_only;
    {
      std::lock_guard lk(mu_);
      count_only = count_only_;
      ++open_;
      ++started_;
      max_open_ = std::max(max_open_, open_);
      pace = pace_;
    }
    cv_.notify_all();

    rec.checksum = kFnvSeed;
    std::uint64_t since_pause = 0;
    auto receive = [&](const char* data, std::size_t n) {
      if (count_only) {
        rec.size += n;
        bytes_now_.fetch_add(n, std::memory_order_relaxed);
        return true;
      }
      if (rec.head.size() < ReceivedBody::kKeep)
        rec.head.append(data, std::min(n, ReceivedBody::kKeep - rec.head.size()));
      rec.checksum = fnv1a(rec.checksum, data, n);
      rec.size += n;
      bytes_now_ += n;
      since_pause += n;
      if (pace.count() > 0 && since_pause >= 65536) {
        since_pause = 0;
        std::unique_lock lk(mu_);
        if (cv_.wait_for(lk, pace, [&] { return stopping_; })) return false;
      }
      return true;
    };
    if (req.is_multipart_form_data()) {
      // Counted per part; `size` and `checksum` cover the parts' contents.
      reader(
          [&](const httplib::MultipartFormData& f) {
            rec.parts.push_back({f.name, f.filename, f.content_type, 0, kFnvSeed});
            return true;
          },
          [&](const char* data, std::size_t n) {
            if (rec.parts.empty()) return false;
            rec.parts.back().size += n;
            rec.parts.back().checksum = fnv1a(rec.parts.back().checksum, data, n);
            return receive(data, n);
          });
    } else {
      reader(receive);
    }
    auto declared = req.get_header_value("Content-Length");
    rec.complete = !declared.empty() && (req.is_multipart_form_data() || std::to_string(rec.size) == declared);
    Answer a;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !held_; });
      auto it = by_path_.find(rec.path);
      a = it != by_path_.end() ? it->second : answer_;
      --open_;
      done_.push_back(std::move(rec));
    }
    cv_.notify_all();
    res.status = a.status;
    std::string type = "text/plain";
    for (auto& [n, v] : a.headers) {
      if (iequals(n, "Content-Type")) {
        type = v;
      } else {
        res.set_header(n.c_str(), v);
      }
    }
    res.set_content(a.body, type.c_str());
  }

  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Answer answer_;
  std::map<std::string, Answer> by_path_;
  std::chrono::milliseconds pace_{0};
  bool held_ = false;
  bool stopping_ = false;
  bool count_only_ = false;
  std::size_t open_ = 0, max_open_ = 0, started_ = 0;
  std::atomic<std::uint64_t> bytes_now_{0};
  std::vector<ReceivedBody> done_;
};

// The API on one server, the storage on another, a headless host that
// trusts both and has declared both origins.
class UploadStudio : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessHost::Options o;
    o.env = trust_test_ca_env();
    host = std::make_unique<HeadlessHost>(o);
    auto r = host->call("configure_api_origins", {{"origins", {api.origin(), storage.origin()}}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }

  // A presign answer pointing at the storage server.
  void grant(const std::string& key = "/bucket/obj-1?sig=abc") {
    api.on("/v1/assets/uploads/presign",
           Reply::json(Json{{"uploadUrl", storage.url(key)}, {"assetUrl", "assets/obj-1"}}.dump()));
    api.on("/v1/assets/uploads/record", Reply::json(R"({"url":"https://cdn.example/obj-1"})"));
  }

  // A file of `size` bytes, dropped on the window so it counts as chosen.
  std::filesystem::path chosen_file(const std::string& name, std::uint64_t size) {
    auto p = files / name;
    std::string data(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) data[i] = HttpsServer::pattern_byte(i);
    write_file(p, data);
    host->send({{"desktop", "drop"}, {"paths", {p.string()}}});
    return p;
  }

  Json upload_args(const std::filesystem::path& p, Json extra = Json::object()) {
    Json a = {{"apiBase", api.origin()}, {"bearer", "tok-start"}, {"path", p.string()}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  // Starts a call with a channel; its messages arrive as {"call":N,"message":…}.
  int start_stream(const std::string& cmd, Json args) {
    args["onEvent"] = 1;
    return host->start_call(cmd, args);
  }

  std::vector<Json> events(int id) const { return host->messages(id); }

  // What reached the API, without the health pings of the declaration.
  std::vector<RecordedRequest> api_calls() const {
    std::vector<RecordedRequest> out;
    for (auto& r : api.requests()) {
      if (r.path != "/health/live") out.push_back(std::move(r));
    }
    return out;
  }

  // Waits until call `id` has sent `message` at least `n` times.
  bool wait_messages(int id, const Json& message, std::size_t n = 1, std::chrono::milliseconds timeout = 15s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto seen = host->messages(id);
      if (std::size_t(std::count(seen.begin(), seen.end(), message)) >= n) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  HttpsServer api;
  StreamingServer storage;
  TempDir files{"nuvra-upload"};
  std::unique_ptr<HeadlessHost> host;
};

}  // namespace nuvra::test
