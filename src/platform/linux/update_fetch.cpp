#include "platform/linux/update_fetch.h"

#include "base/http/http_client.h"
#include "runtime/completion.h"
#include "runtime/text.h"

namespace nuvra::platform::linux_gtk {

namespace {

constexpr std::size_t kMaxRedirects = 5;

Expected<void, std::string> https_redirects(const url::Url& target, const std::vector<url::Url>& visited) {
  if (target.scheme != "https") return make_unexpected(std::string("refusing a redirect to a non-https URL"));
  if (visited.size() > kMaxRedirects) return make_unexpected(std::string("too many redirects"));
  return {};
}

// Its own client: redirects to any https origin are followed (a feed may
// hand the download to a CDN), and its thread starts with the first check.
http::HttpClient& update_client() {
  // Never destroyed: a download may still run while the process exits.
  static http::HttpClient* client =
      new http::HttpClient(http::ClientOptions{"nuvra-http-upd", std::chrono::seconds(20), std::nullopt,
                                               http::RedirectRule(https_redirects), http::stall_limit()});
  return *client;
}

// A header name for an error text: bytes outside printable ASCII as \xNN.
std::string printable(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : name.substr(0, 64)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '\\' || c == '"') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  if (name.size() > 64) out += "\u2026";
  return out;
}

// The page's headers, refused whole when one could not travel as given: a
// CR or LF would start a field or a request of its own. Values are never
// quoted: they may be credentials.
Expected<void, std::string> check_headers(const Headers& headers) {
  for (const auto& h : headers) {
    if (!rt::is_http_token(h.name)) {
      return make_unexpected("the header name \"" + printable(h.name) + "\" is not a valid HTTP field name");
    }
    if (!rt::is_http_field_value(h.value)) {
      return make_unexpected("the value of the header \"" + h.name +
                             "\" holds a control byte (CR, LF, NUL or another) that HTTP does not allow");
    }
  }
  return {};
}

}  // namespace

Expected<HttpReply, std::string> https_get(const std::string& address, const Headers& headers,
                                           std::chrono::milliseconds timeout, const DownloadProgress& progress,
                                           const std::string& user_agent) {
  auto target = url::parse(address);
  if (!target || target->scheme != "https") return make_unexpected("refusing a non-https update URL: " + address);
  if (auto checked = check_headers(headers); !checked) return make_unexpected(checked.error());
  http::Request req;
  req.url = std::move(*target);
  req.headers = headers;
  if (!rt::find_header(req.headers, "user-agent")) req.headers.push_back({"User-Agent", user_agent});
  if (timeout.count() > 0) req.timeout = timeout;
  // The updater runs on the blocking pool, whose threads may wait.
  auto res = rt::block_on(update_client().send(std::move(req)));
  if (!res) return make_unexpected(res.error().text);

  HttpReply reply;
  reply.status = res->status();
  reply.headers = res->headers();
  const auto total = res->content_length();
  for (;;) {
    auto chunk = rt::block_on(res->next_chunk());
    if (!chunk) return make_unexpected(chunk.error().text);
    if (!*chunk) break;
    const std::string& piece = **chunk;
    if (reply.body.size() + piece.size() > kMaxUpdateBytes) {
      return make_unexpected(std::string("the update is too large"));
    }
    reply.body.insert(reply.body.end(), piece.begin(), piece.end());
    if (progress) progress(piece.size(), total);
  }
  return reply;
}

}  // namespace nuvra::platform::linux_gtk
