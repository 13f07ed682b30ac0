// Managed states of the service gateway: ApiOrigins (declared API origins,
// media hosts and the client context) and StreamCancels (running and
// cancelled-early streams).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/cancel.h"
#include "runtime/guarded.h"

namespace nuvra::gateway::api {

struct ClientContext {
  std::string surface;
  std::string platform;
  std::string version;
  std::vector<std::string> capabilities;  // sorted, unique, at most 32
  std::optional<std::string> ui;
};

// surface "web", platform "desktop", the application's version, no
// capabilities, no ui.
ClientContext default_client_context();

struct ApiOriginsRecord {
  std::vector<std::string> origins;      // ASCII origins, declaration order, no duplicates
  std::vector<std::string> media_hosts;  // exact lower-case hosts
  ClientContext client_context = default_client_context();
  bool origins_configured = false;
  bool media_hosts_configured = false;
  bool allow_loopback = false;
};

struct ApiOrigins {
  rt::Guarded<ApiOriginsRecord> record;
};

struct StreamCancelsRecord {
  std::set<std::string> cancelled;                 // ids cancelled before their stream began
  std::map<std::string, rt::CancelToken> running;  // cancel signal of each running stream
};

struct StreamCancels {
  rt::Guarded<StreamCancelsRecord> record;
};

}  // namespace nuvra::gateway::api
