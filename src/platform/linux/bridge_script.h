// The script injected at document start into the bundle's top-level
// documents: the page's bridge object window.__NUVRA__ (invoke, channels,
// app events), drag regions, and the mapping of media elements' scheme URLs
// to the loopback media server. Also the snippets through which the native
// side delivers channel messages and app events.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/bridge_script.h is private to nuvra_platform_linux"
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/values.h"

namespace nuvra::platform::linux_gtk {

struct BridgeSettings {
  std::string invoke_key;  // per launch, checked on every call
  std::string callback;    // the hidden global the native side calls into
  std::string label;       // the webview's label
  std::string version;     // the program's, so a page can show it in its first frame
  // Scheme URL prefix -> loopback prefix, for media elements only.
  std::vector<std::pair<std::string, std::string>> media_map;
};

std::string bridge_script(const BridgeSettings& s);

// JSON text that is also a JavaScript expression (invalid UTF-8 replaced).
std::string js_value(const Json& v);
// The same from the value's JSON text already written (as js_value writes it).
std::string js_text(std::string json_text);

// Appends `text` as the inside of a single-quoted script string: backslash,
// quote and line breaks (U+2028 and U+2029 among them) escaped. JSON text
// holds no such quote outside its strings, so it mostly passes as it is.
void append_script_string(std::string& out, std::string_view text);

// Messages and app events reach the page as JSON text in a script string,
// which the page reads with JSON.parse: data, never an object literal (in
// which a member named "__proto__" would set the prototype). The script is a
// plain call on a global with one string: one JSON.parse per batch.
//
// Channel messages go as one call per batch: channel_batch_start(callback),
// the messages appended with append_channel_batch_entry (the message's JSON
// text), then kChannelBatchEnd.
std::string channel_batch_start(const std::string& callback);
void append_channel_batch_entry(std::string& batch, std::uint32_t channel, std::uint64_t index,
                                std::string_view json_text);
inline constexpr const char* kChannelBatchEnd = "]');";
// A batch is closed once it holds this much (a message may go beyond it).
inline constexpr std::size_t kChannelBatchBytes = 4 * 1024 * 1024;
std::string app_event_script(const std::string& callback, const std::string& event, const Json& payload);

}  // namespace nuvra::platform::linux_gtk
