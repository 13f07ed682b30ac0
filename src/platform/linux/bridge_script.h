// The script injected at document start into the bundle's top-level
// documents: the page's bridge object window.__NUVRA__ (invoke, channels,
// app events), drag regions, and the mapping of media elements' scheme URLs
// to the loopback media server. Also the snippets through which the native
// side delivers channel messages and app events.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace nuvra::platform::linux_gtk {

struct BridgeSettings {
  std::string invoke_key;  // per launch, checked on every call
  std::string callback;    // the hidden global the native side calls into
  std::string label;       // the webview's label
  // Scheme URL prefix -> loopback prefix, for media elements only.
  std::vector<std::pair<std::string, std::string>> media_map;
};

std::string bridge_script(const BridgeSettings& s);

// JSON text that is also a JavaScript expression (invalid UTF-8 replaced).
std::string js_value(const Json& v);
// The same for JSON text already written (valid UTF-8).
std::string js_text(std::string json_text);

std::string channel_message_script(const std::string& callback, std::uint32_t channel, std::uint64_t index,
                                   const Json& message);
// The same, for a message already written with js_value.
std::string channel_message_script_for_value(const std::string& callback, std::uint32_t channel,
                                             std::uint64_t index, const std::string& value);
std::string app_event_script(const std::string& callback, const std::string& event, const Json& payload);

}  // namespace nuvra::platform::linux_gtk
