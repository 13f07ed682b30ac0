// The loopback HTTP server through which media elements reach the custom
// URI schemes (their GStreamer pipeline cannot read a custom scheme): bound
// to 127.0.0.1 on a random port, every path begins with a per-run secret
// (compared in constant time), the Host field must name that address, and
// each request is answered by the scheme's own handler, unchanged (status,
// headers including the range answers, body). GET, HEAD and OPTIONS only.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace nuvra::platform::linux_gtk {

class MediaServer {
 public:
  using Handler = std::function<void(const std::string& scheme, UriRequest req, UriResponder respond)>;
  // `post` queues work on the server's main loop (responders may run anywhere).
  MediaServer(std::vector<std::string> schemes, Handler handler, std::function<void(std::function<void()>)> post);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Listens on 127.0.0.1:0 on the thread-default main context.
  Expected<void, std::string> start();

  // "http://127.0.0.1:PORT" (for the security policy).
  const std::string& origin() const { return origin_; }
  // The prefix that replaces "<scheme>://localhost/" for media elements.
  std::string prefix_for(const std::string& scheme) const;
  const std::string& secret() const { return secret_; }

 private:
  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
  void handle(SoupServerMessage* msg, const std::string& path);

  std::vector<std::string> schemes_;
  Handler handler_;
  std::function<void(std::function<void()>)> post_;
  SoupServer* server_ = nullptr;
  std::string secret_;
  std::string origin_;
  std::string host_;
};

}  // namespace nuvra::platform::linux_gtk
