#include "platform/linux/update_fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "runtime/text.h"

namespace nuvra::platform::linux_gtk {

namespace {

struct Transfer {
  HttpReply reply;
  const DownloadProgress* progress = nullptr;
  CURL* curl = nullptr;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->reply.body.size() + len > kMaxUpdateBytes) {
    t->too_large = true;
    return 0;
  }
  t->reply.body.insert(t->reply.body.end(), data, data + len);
  if (t->progress && *t->progress) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t->progress)(len, total >= 0 ? std::optional<std::uint64_t>(std::uint64_t(total)) : std::nullopt);
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  // A redirect starts a new header block.
  if (line.rfind("HTTP/", 0) == 0) t->reply.headers.clear();
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    t->reply.headers.push_back({line.substr(0, colon), std::string(rt::trim_header_line(line.substr(colon + 1)))});
  }
  return size * n;
}

}  // namespace

Expected<HttpReply, std::string> https_get(const std::string& url, const Headers& headers,
                                           std::chrono::milliseconds timeout, const DownloadProgress& progress,
                                           const std::string& user_agent) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (url.rfind("https://", 0) != 0) return make_unexpected("refusing a non-https update URL: " + url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return make_unexpected(std::string("cannot start an HTTP request"));
  Transfer t;
  t.progress = &progress;
  t.curl = curl.get();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(c);
  if (t.too_large) return make_unexpected(std::string("the update is too large"));
  if (rc != CURLE_OK) return make_unexpected(std::string(err[0] ? err : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
  return std::move(t.reply);
}

}  // namespace nuvra::platform::linux_gtk
